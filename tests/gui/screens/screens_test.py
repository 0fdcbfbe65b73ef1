"""The screens in the real program against the daemon test program's model, under a
virtual X display and driven through WebKit's WebDriver (screens.py): each check set
drives the page as a person would and reads the result from both sides, what the page
shows and what the daemon recorded, every request with the home's token.

- first-load: GET /v1/health and the profiles inventory (limit 1000, offset 0) with
  the home's token, never the page's placeholder; the seed's twelve rows.
- restart: daemon_restart with a profile running and the new daemon's health held
  back: "Reconnecting", then the twelve rows again, none twice; the profile's crash,
  which the new daemon's log begins with, comes inside its replay and toasts nothing.
- run: a profile started and stopped from its row, its status following the
  daemon's profile.state events.
- bulk: three profiles trashed from the selection bar, and Undo.
- trash: the seed's trashed profile restored; a profile trashed from its row's menu,
  then deleted for good in Trash.
- folders: a folder created, renamed, a profile moved into it, the folder deleted.
- proxies: two proxies added through the fields form and checked, the proxy.check
  events and the rows' status.
- engine: the installed version listed and its update held back without an
  account; an install the daemon runs for another client followed through its
  browser.install events to the new version listed.
- extensions: one added from the folder the open dialog answers, one removed.
- cookies: imported from a file the open dialog answers, exported through the save
  dialog into the file it answers.
- form: a profile created through the form, three through its quantity.
- details: a profile's details panel.

usage: screens_test.py PROGRAM PAYLOAD_TREE DAEMON ARTIFACT_DIR CHECKS
"""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
from screens import (PROFILES, SEEDED, answered, begin, click, click_in_dialog, click_in_row, click_text,  # noqa: E402
                     click_toast_action, events, go, label, row_status, rows, running, toasts, type_into,
                     type_labelled, wait_toast)
from webdriver import run_check, wait_for  # noqa: E402

PROGRAM, PAYLOAD_TREE, DAEMON, ARTIFACTS, CHECKS = sys.argv[1:6]
SEED_IDS = sorted(PROFILES.values())


def shot(run, name):
    run.driver.screenshot(os.path.join(ARTIFACTS, "screens-%s.png" % name))


def twelve_rows(driver):
    shown = rows(driver)
    return shown if sorted(shown) == SEED_IDS else None


def states_of(driver, id_):
    return [e["state"] for e in events(driver, "profile.state") if e["profile_id"] == id_]


def status_is(driver, id_, status):
    return row_status(driver, id_) == status


def first_load():
    with running(PROGRAM, PAYLOAD_TREE, DAEMON) as run:
        driver = run.driver
        go(driver, "#/profiles")
        wait_for(lambda: twelve_rows(driver), 120, "the seed's twelve rows: %r" % rows(driver))
        shot(run, "first-load")
        # The supervisor's own readiness checks go without a token; the page's go through the host.
        wait_for(lambda: [r for r in run.requests("GET", "/v1/health") if run.bearer(r)], 60, "the page's health check")
        listed = [r for r in run.requests("GET", "/v1/inventory/profiles")]
        assert any(r["target"] == "/v1/inventory/profiles?limit=1000&offset=0" for r in listed), listed
        run.sent("GET", "/v1/inventory/profiles")
        assert all("proxied-by-host" not in str(r["headers"]) for r in run.requests()), run.requests()
        run.assert_clean()


def run_and_stop():
    """Start and Stop in a row: the daemon's profile.state events reach the page and the
    row's status follows them."""
    id_ = PROFILES["Research"]
    with running(PROGRAM, PAYLOAD_TREE, DAEMON) as run:
        driver = run.driver
        go(driver, "#/profiles")
        wait_for(lambda: twelve_rows(driver), 120, "the seed's rows")
        run.listen()
        click_in_row(driver, id_, ".col-run button")
        wait_toast(driver, "Research started.")
        assert run.sent("POST", "/v1/profiles/%s/run" % id_) == [{}]
        wait_for(lambda: states_of(driver, id_) == ["starting", "running"], 60,
                 "the start's events: %r" % states_of(driver, id_))
        wait_for(lambda: status_is(driver, id_, "running"), 60, "the row running: %r" % row_status(driver, id_))
        assert [i["lifecycle"]["state"] for i in run.model_state()["profiles"] if i["profile"]["id"] == id_] == ["running"]
        shot(run, "running")
        click_in_row(driver, id_, ".col-run button")
        wait_toast(driver, "Research stopped.")
        run.sent("POST", "/v1/profiles/%s/stop" % id_)
        wait_for(lambda: states_of(driver, id_) == ["starting", "running", "stopping", "stopped"], 60,
                 "the stop's events: %r" % states_of(driver, id_))
        wait_for(lambda: status_is(driver, id_, "stopped"), 60, "the row stopped: %r" % row_status(driver, id_))
        run.assert_clean()


SELECT = """for (const id of arguments[0]) {
  document.querySelector(`.profile-table tbody tr[data-id="${id}"] .col-select input`).click();
}"""
BAR = """const bar = document.querySelector('[role=toolbar][aria-label="Bulk actions"]');
return bar && bar.querySelector(".selection-count").textContent;"""
BAR_BUTTON = '[role=toolbar][aria-label="Bulk actions"] button'


def bulk_trash_and_undo():
    """Three rows selected, "Move to trash" from the selection bar after asking: one
    bulk trash, the rows gone; Undo on its toast: one bulk restore, the rows back."""
    names = ["Mail 01", "Mail 02", "Sandbox"]
    ids = [PROFILES[n] for n in names]
    with running(PROGRAM, PAYLOAD_TREE, DAEMON) as run:
        driver = run.driver
        go(driver, "#/profiles")
        wait_for(lambda: twelve_rows(driver), 120, "the seed's rows")
        run.listen()
        driver.execute(SELECT, ids)
        wait_for(lambda: driver.execute(BAR) == "3 selected", 30, "the selection bar")
        click_text(driver, BAR_BUTTON, "Move to trash")
        click_in_dialog(driver, "Move 3 profiles to trash?", "Move to trash")
        wait_toast(driver, "3 profiles moved to Trash.")
        assert run.sent("POST", "/v1/profiles/bulk-trash") == [{"ids": ids}]
        wait_for(lambda: len(rows(driver)) == 9 and not set(ids) & set(rows(driver)), 60,
                 "the three rows gone: %r" % rows(driver))
        assert {e["profile_id"] for e in events(driver, "profile.trashed")} == set(ids), events(driver)
        assert [e["kinds"] for e in events(driver, "inventory.bulk_changed")] == [["profiles", "trash"]]
        click_toast_action(driver, "3 profiles moved to Trash.", "Undo")
        wait_toast(driver, "3 profiles restored.")
        assert run.sent("POST", "/v1/trash/bulk-restore") == [{"ids": ids}]
        wait_for(lambda: twelve_rows(driver), 60, "the twelve rows back: %r" % rows(driver))
        assert len(run.model_state()["profiles"]) == 12 and len(run.model_state()["trash"]) == 1
        run.assert_clean()


def restore_and_purge():
    """Trash: the seed's trashed profile restored from its row; a profile moved to the
    trash from its row's menu, then deleted for good from the trash's row menu."""
    old = SEEDED["trash"][0]["profile"]
    travel = PROFILES["Travel"]
    with running(PROGRAM, PAYLOAD_TREE, DAEMON) as run:
        driver = run.driver
        go(driver, "#/trash")
        wait_for(lambda: rows(driver) == [old["id"]], 120, "the seed's trash: %r" % rows(driver))
        run.listen()
        click(driver, label("Restore Old Campaign"))
        wait_toast(driver, "Old Campaign restored.")
        run.sent("POST", "/v1/profiles/%s/restore" % old["id"])
        wait_for(lambda: rows(driver) == [], 60, "the trash empty")
        go(driver, "#/profiles")
        wait_for(lambda: len(rows(driver)) == 13, 60, "thirteen rows: %r" % rows(driver))

        click(driver, label("More actions for Travel"))
        click_text(driver, "[role=menuitem]", "Move to trash")
        wait_toast(driver, "Travel moved to Trash.")
        run.sent("DELETE", "/v1/profiles/%s" % travel)
        wait_for(lambda: travel not in rows(driver) and len(rows(driver)) == 12, 60, "Travel gone: %r" % rows(driver))
        go(driver, "#/trash")
        wait_for(lambda: rows(driver) == [travel], 60, "Travel in the trash: %r" % rows(driver))
        click(driver, label("More actions for Travel"))
        click_text(driver, "[role=menuitem]", "Delete permanently")
        click_in_dialog(driver, "Delete 1 profile permanently?", "Delete permanently")
        wait_toast(driver, "Travel deleted permanently.")
        purged = run.requests("DELETE", "/v1/profiles/%s" % travel)
        wait_for(lambda: any(r["target"].endswith("?permanent=true") for r in run.requests("DELETE", "/v1/profiles/%s" % travel)),
                 60, "the permanent delete: %r" % purged)
        wait_for(lambda: rows(driver) == [], 60, "the trash empty again")
        kinds = [e["type"] for e in events(driver) if e["type"].startswith("profile.")]
        assert kinds == ["profile.restored", "profile.trashed", "profile.purged"], kinds
        assert run.model_state()["trash"] == [], run.model_state()["trash"]
        run.assert_clean()


SYSTEM_ROW = """return document.querySelector(".system-area .system-row-text")?.textContent ?? null;"""


def daemon_restart():
    """daemon_restart under the page with a profile running, the new daemon's health held
    back: the page shows "Reconnecting", then the twelve rows again, none twice; the new
    daemon's log begins with the profile's crash, which reaches the page inside its
    replay and toasts nothing."""
    id_ = PROFILES["Ads 01"]

    def members(root):
        healthy = os.path.join(root, "healthy")
        open(healthy, "w").close()
        return {"health_after": healthy}
    with running(PROGRAM, PAYLOAD_TREE, DAEMON, scenario_members=members) as run:
        driver = run.driver
        healthy = os.path.join(run.root, "healthy")
        go(driver, "#/profiles")
        wait_for(lambda: twelve_rows(driver), 120, "the seed's rows")
        click_in_row(driver, id_, ".col-run button")
        wait_for(lambda: status_is(driver, id_, "running"), 60, "Ads 01 running")
        run.listen()
        os.remove(healthy)
        begin(driver, "daemon_restart", {}, "restart")
        wait_for(lambda: driver.execute(SYSTEM_ROW) == "Reconnecting", 60,
                 "the reconnection shown: %r" % driver.execute(SYSTEM_ROW))
        shot(run, "reconnecting")
        open(healthy, "w").close()
        restarted = wait_for(lambda: answered(driver, "restart"), 120, "the restart's answer")
        assert restarted["ok"] and restarted["value"]["state"] == "running", restarted
        wait_for(lambda: status_is(driver, id_, "error"), 60, "Ads 01 crashed: %r" % row_status(driver, id_))
        wait_for(lambda: driver.execute(SYSTEM_ROW) is None, 60, "the reconnection over")
        shown = rows(driver)
        assert sorted(shown) == SEED_IDS and len(shown) == len(set(shown)), shown
        def replayed():
            frames = driver.execute("return window.__frames")
            kinds = [f["frame"]["type"] if f["kind"] == "frame" else f["state"] for f in frames]
            return (frames, kinds) if "replay.end" in kinds else None
        frames, kinds = wait_for(replayed, 60, "the new daemon's replay: %r" % driver.execute("return window.__frames"))
        begin_at, end_at = kinds.index("replay.begin"), kinds.index("replay.end")
        crash = [i for i, f in enumerate(frames) if f["kind"] == "frame" and f["frame"]["type"] == "event"
                 and f["frame"]["event"]["type"] == "profile.state" and f["frame"]["event"]["state"] == "crashed"]
        assert len(crash) == 1 and begin_at < crash[0] < end_at, kinds
        assert "Ads 01 crashed." not in toasts(driver), toasts(driver)
        run.assert_clean()


FOLDER_LIST = """const list = document.querySelector(".folder-list");
return list ? (list.classList.contains("folder-list-column") ? "column" : "popover") : null;"""
FOLDER_ENTRIES = """return [...document.querySelectorAll(".folder-list .folder-entry")].map((e) => e.textContent);"""


def folder_list(driver):
    """The folder list shown, opening it when it is not: "column" or "popover"."""
    if not driver.execute(FOLDER_LIST):
        click_text(driver, "button", "Expand folders")
    return wait_for(lambda: driver.execute(FOLDER_LIST), 60, "the folder list")


def folder_action(driver, name, action):
    """Rename or Delete on a folder, from the column's menu or the popover's buttons."""
    if folder_list(driver) == "column":
        click(driver, label("Folder actions for " + name))
        click_text(driver, "[role=menuitem]", action + " folder")
    else:
        click_text(driver, ".folder-list button", "%s %s" % (action, name))


def folders():
    """A folder created, renamed, a profile moved into it from its row's menu, and the
    folder deleted, which leaves the profile in no folder."""
    research = PROFILES["Research"]
    with running(PROGRAM, PAYLOAD_TREE, DAEMON) as run:
        driver = run.driver
        go(driver, "#/profiles")
        wait_for(lambda: twelve_rows(driver), 120, "the seed's rows")
        folder_list(driver)
        wait_for(lambda: any(e.startswith("Work") for e in driver.execute(FOLDER_ENTRIES)), 60, "the seed's folders")
        click(driver, ".folder-list .folder-new")
        type_into(driver, "dialog[open] input.input", "Clients")
        click_in_dialog(driver, "New folder", "Create folder")
        wait_toast(driver, "Folder created.")
        assert run.sent("POST", "/v1/local/folders") == [{"name": "Clients"}]
        created = wait_for(lambda: [f for f in run.model_state()["folders"] if f["name"] == "Clients"], 30, "the folder")
        folder_id = created[0]["local_folder_id"]

        folder_action(driver, "Clients", "Rename")
        type_into(driver, "dialog[open] input.input", "Clients EU")
        click_in_dialog(driver, "Rename folder", "Save changes")
        wait_toast(driver, "Folder renamed.")
        assert run.sent("PATCH", "/v1/local/folders/" + folder_id) == [
            {"name": "Clients EU", "expected_metadata_version": 1}]
        folder_list(driver)
        wait_for(lambda: any(e.startswith("Clients EU") for e in driver.execute(FOLDER_ENTRIES)), 60,
                 "the renamed folder listed")

        click(driver, label("More actions for Research"))
        click_text(driver, "[role=menuitem]", "Move to folder")
        click_text(driver, ".move-popover .menu-item", "Clients EU")
        wait_toast(driver, "1 profile moved to Clients EU.")
        moved = run.sent("PUT", "/v1/profiles/%s/local-folder" % research)
        assert [m["local_folder_id"] for m in moved] == [folder_id], moved
        placed = {i["profile"]["id"]: i["profile"]["local_folder_id"] for i in run.model_state()["profiles"]}
        assert placed[research] == folder_id, placed

        folder_action(driver, "Clients EU", "Delete")
        click_in_dialog(driver, "Delete Clients EU?", "Delete folder")
        wait_toast(driver, "Folder deleted. Its profiles are now in No folder.")
        assert run.sent("DELETE", "/v1/local/folders/" + folder_id) == [{"expected_metadata_version": 2}]
        placed = {i["profile"]["id"]: i["profile"]["local_folder_id"] for i in run.model_state()["profiles"]}
        assert placed[research] is None, placed
        shot(run, "folders")
        run.assert_clean()


PROXY_COUNT = """return document.querySelectorAll(".proxy-table tbody tr[data-id]").length;"""
PROXY_STATUS = """return document.querySelector(`.proxy-table tbody tr[data-id="${arguments[0]}"]`)?.getAttribute("data-status") ?? null;"""


def proxies():
    """Two proxies added through the fields form, each checked as it is added and again
    from its row's menu: the daemon's proxy.check events reach the page and the row
    shows the result, working for one, failing for the one on a network that never
    answers."""
    cases = [("Office 2", "203.0.113.50", "3128", True, "working"), ("Dead end", "192.0.2.7", "8080", False, "failing")]
    with running(PROGRAM, PAYLOAD_TREE, DAEMON) as run:
        driver = run.driver
        go(driver, "#/proxies")
        wait_for(lambda: driver.execute(PROXY_COUNT) == 3, 120, "the seed's three proxies")
        run.listen()
        for index, (name, host, port, ok, status) in enumerate(cases):
            click_text(driver, "button", "Add proxy")
            click_text(driver, "dialog[open] [role=radio]", "Enter fields")
            type_labelled(driver, "Name", name)
            type_labelled(driver, "Host", host)
            type_labelled(driver, "Port", port)
            click(driver, "dialog[open] .proxy-submit")
            sent = run.sent("POST", "/v1/proxies", index + 1)
            assert sent[index] == {"name": name, "type": "http", "host": host, "port": int(port)}, sent
            id_ = wait_for(lambda: [p["id"] for p in run.model_state()["proxies"] if p["name"] == name], 30, name)[0]
            # A new proxy is checked once by itself; Check now checks it again.
            for checks in (1, 2):
                if checks == 2:
                    click(driver, label("More actions for " + name))
                    click_text(driver, "[role=menuitem]", "Check now")
                run.sent("POST", "/v1/proxies/%s/check" % id_, checks)
                wait_for(lambda: [e["ok"] for e in events(driver, "proxy.check") if e["proxy_id"] == id_] == [ok] * checks,
                         60, "check %d's event for %s: %r" % (checks, name, events(driver, "proxy.check")))
                wait_for(lambda: driver.execute(PROXY_STATUS, id_) == status, 60,
                         "%s %s: %r" % (name, status, driver.execute(PROXY_STATUS, id_)))
        shot(run, "proxies")
        run.assert_clean()


INSTALL_ROW = """window.__rows = [];
const area = document.querySelector(".system-area");
new MutationObserver(() => {
  const text = area.querySelector(".system-row-text")?.textContent ?? null;
  if (window.__rows[window.__rows.length - 1] !== text) window.__rows.push(text);
}).observe(area, {subtree: true, childList: true, characterData: true});"""
UPDATE = """const button = [...document.querySelectorAll(".engine-current button")].find((b) => b.textContent === "Update browser");
if (!button) return null;
button.dispatchEvent(new PointerEvent("pointerover", {bubbles: true}));
button.click();
return button.getAttribute("aria-disabled");"""
TOOLTIP = """return document.querySelector("[role=tooltip]")?.textContent ?? null;"""
ENGINE_VERSIONS = """return [...document.querySelectorAll(".engine-section tr[data-version]")].map((r) => r.getAttribute("data-version"));"""


def engine():
    """The engine section lists the daemon's installed version, and holds its install
    back: the page cannot install without a ready account, which the program cannot
    have yet. An install the daemon runs for another of its clients reaches the page
    through its browser.install events: the sidebar's row follows the download to its
    end, and the section lists the new version."""
    browsers = SEEDED["browsers"]
    installed, available = browsers["installed"][0]["version"], browsers["available"]["version"]
    with running(PROGRAM, PAYLOAD_TREE, DAEMON) as run:
        driver = run.driver
        go(driver, "#/settings/engine")
        wait_for(lambda: driver.execute(ENGINE_VERSIONS) == [installed], 120,
                 "the installed version: %r" % driver.execute(ENGINE_VERSIONS))
        # The update to the store's release waits for an account; a click sends nothing.
        assert wait_for(lambda: driver.execute(UPDATE), 60, "the update button") == "true"
        reason = wait_for(lambda: driver.execute(TOOLTIP), 30, "the reason the update waits")
        assert reason == "Sign in to create and start profiles.", reason
        run.listen()
        driver.execute(INSTALL_ROW)
        job = run.call_daemon("POST", "/v1/browsers/install", {"channel": "stable", "version": available})
        wait_for(lambda: sorted(driver.execute(ENGINE_VERSIONS)) == sorted([installed, available]), 60,
                 "the new version listed: %r" % driver.execute(ENGINE_VERSIONS))
        phases = [e["phase"] for e in events(driver, "browser.install")]
        assert phases == ["resolve", "download", "download", "download", "verify", "extract", "done"], phases
        shown = driver.execute("return window.__rows")
        downloading = ["Downloading browser 0%", "Downloading browser 50%", "Downloading browser 100%"]
        assert [text for text in shown if text in downloading] == downloading, shown
        assert shown[-2:] == ["Installing browser", None], shown
        assert job["job_id"] and len(run.requests("POST", "/v1/browsers/install")) == 1
        shot(run, "engine")
        run.assert_clean()


EXTENSION_NAMES = """return [...document.querySelectorAll(".extension-table tbody tr[data-id] .col-name .truncate")].map((e) => e.textContent);"""


def extensions():
    """An unpacked extension added from the folder the real open dialog answers (a test
    build's scripted answer): the daemon reads its manifest; then a library extension
    no profile uses removed after asking."""
    def env(root):
        folder = os.path.join(root, "dark-reader")
        os.mkdir(folder)
        with open(os.path.join(folder, "manifest.json"), "w", encoding="utf-8") as f:
            json.dump({"manifest_version": 3, "name": "Dark Reader", "version": "4.9.1"}, f)
        answers = os.path.join(root, "dialogs.jsonl")
        with open(answers, "w", encoding="utf-8") as f:
            f.write(json.dumps(folder) + "\n")
        return {"VORN_TEST_DIALOG_ANSWERS": answers}
    notes = [e for e in SEEDED["extensions"] if e["name"] == "Quick Notes"][0]
    with running(PROGRAM, PAYLOAD_TREE, DAEMON, extra_env=env) as run:
        driver = run.driver
        go(driver, "#/extensions")
        wait_for(lambda: sorted(driver.execute(EXTENSION_NAMES)) == ["Ad Shield", "Quick Notes"], 120,
                 "the seed's library: %r" % driver.execute(EXTENSION_NAMES))
        click_text(driver, "button", "From folder…")
        wait_toast(driver, "Added Dark Reader v4.9.1.")
        assert run.sent("POST", "/v1/extensions") == [{"path": os.path.join(run.root, "dark-reader")}]
        wait_for(lambda: "Dark Reader" in driver.execute(EXTENSION_NAMES), 60, "the new row")
        click(driver, label("More actions for Quick Notes"))
        click_text(driver, "[role=menuitem]", "Remove")
        click_in_dialog(driver, "Remove Quick Notes?", "Remove extension")
        wait_toast(driver, "Removed Quick Notes.")
        run.sent("DELETE", "/v1/extensions/" + notes["id"])
        wait_for(lambda: sorted(driver.execute(EXTENSION_NAMES)) == ["Ad Shield", "Dark Reader"], 60,
                 "Quick Notes gone: %r" % driver.execute(EXTENSION_NAMES))
        assert sorted(e["name"] for e in run.model_state()["extensions"]) == ["Ad Shield", "Dark Reader"]
        shot(run, "extensions")
        run.assert_clean()


NETSCAPE = "# Netscape HTTP Cookie File\n.shop.example\tTRUE\t/\tTRUE\t0\tsid\tabc123\n.shop.example\tTRUE\t/\tFALSE\t0\tlang\ten\n"


def cookies():
    """Cookies imported into a running profile from a file the real open dialog
    answers, then exported as JSON through the save dialog: the file written holds
    what the daemon gives back."""
    id_ = PROFILES["Shop North"]

    def env(root):
        with open(os.path.join(root, "cookies.txt"), "w", encoding="utf-8") as f:
            f.write(NETSCAPE)
        answers = os.path.join(root, "dialogs.jsonl")
        with open(answers, "w", encoding="utf-8") as f:
            f.write(json.dumps(os.path.join(root, "cookies.txt")) + "\n")
            f.write(json.dumps(os.path.join(root, "exported.json")) + "\n")
        return {"VORN_TEST_DIALOG_ANSWERS": answers}
    with running(PROGRAM, PAYLOAD_TREE, DAEMON, extra_env=env) as run:
        driver = run.driver
        go(driver, "#/profiles")
        wait_for(lambda: twelve_rows(driver), 120, "the seed's rows")
        click_in_row(driver, id_, ".col-run button")
        wait_for(lambda: status_is(driver, id_, "running"), 60, "Shop North running")

        click(driver, label("More actions for Shop North"))
        click_text(driver, "[role=menuitem]", "Cookies")
        click_text(driver, "[role=menuitem]", "Import cookies…")
        wait_toast(driver, "2 cookies imported into Shop North.")
        assert run.sent("POST", "/v1/profiles/%s/cookies" % id_) == [{"format": "auto", "data": NETSCAPE}]

        click(driver, label("More actions for Shop North"))
        click_text(driver, "[role=menuitem]", "Cookies")
        click_text(driver, "[role=menuitem]", "Export cookies…")
        click_in_dialog(driver, "Export cookies from Shop North", "Export cookies")
        # The toast names the file the save dialog suggested, whatever name was chosen in it.
        wait_toast(driver, "Cookies saved to Shop North-cookies.json.")
        exported = [r["target"] for r in run.requests("GET", "/v1/profiles/%s/cookies" % id_)]
        assert exported == ["/v1/profiles/%s/cookies?format=json" % id_], exported
        with open(os.path.join(run.root, "exported.json"), encoding="utf-8") as f:
            saved = json.load(f)
        assert [(c["name"], c["value"], c["domain"]) for c in saved] == [
            ("sid", "abc123", ".shop.example"), ("lang", "en", ".shop.example")], saved
        run.assert_clean()


def form_create():
    """A profile created through the form, then three through the form's quantity and its
    review: the daemon's model holds them and the list shows them."""
    with running(PROGRAM, PAYLOAD_TREE, DAEMON) as run:
        driver = run.driver
        go(driver, "#/profiles")
        wait_for(lambda: twelve_rows(driver), 120, "the seed's rows")
        click_text(driver, ".toolbar button", "Create profile")
        type_labelled(driver, "Name", "  Fresh  ")
        click_in_dialog(driver, "New profile", "Create profile")
        wait_toast(driver, "Fresh created.")
        [post] = run.sent("POST", "/v1/profiles")
        assert post["name"] == "Fresh" and post["overrides"]["platform"] == "linux", post
        wait_for(lambda: len(rows(driver)) == 13, 60, "the new row: %r" % rows(driver))

        click_text(driver, ".toolbar button", "Create profile")
        type_labelled(driver, "Name", "Batch")
        type_labelled(driver, "Quantity", "3")
        click_in_dialog(driver, "New profile", "Create 3 profiles")
        click_in_dialog(driver, "Review new profiles", "Create 3 profiles")
        [preview] = run.sent("POST", "/v1/profiles/bulk/preview")
        assert preview["count"] == 3 and preview["name_pattern"] == "Batch {n}", preview
        [bulk] = run.sent("POST", "/v1/profiles/bulk")
        assert [item["name"] for item in bulk["items"]] == ["Batch 1", "Batch 2", "Batch 3"], bulk
        wait_for(lambda: len(rows(driver)) == 16, 60, "the three new rows: %r" % rows(driver))
        names = sorted(i["profile"]["name"] for i in run.model_state()["profiles"])
        assert names == sorted(list(PROFILES) + ["Fresh", "Batch 1", "Batch 2", "Batch 3"]), names
        shot(run, "form")
        run.assert_clean()


PANEL = """const panel = document.querySelector('aside.side-panel[aria-label="Details"]');
return panel ? {heading: panel.querySelector("h2")?.textContent ?? null, text: panel.textContent} : null;"""


def details():
    """A profile's details opened from its name in the list: the panel shows what the
    daemon answers for it, its extension by the library's name."""
    id_ = PROFILES["Ads 03"]
    with running(PROGRAM, PAYLOAD_TREE, DAEMON) as run:
        driver = run.driver
        go(driver, "#/profiles")
        wait_for(lambda: twelve_rows(driver), 120, "the seed's rows")
        click_in_row(driver, id_, ".row-name")
        # The seed's proxy, folder and tags, and its extension named from the library.
        wanted = ["StatusStopped", "ProxyResidential SOCKS", "FolderWork", "Tagsadseu", "ExtensionsAd Shield", id_]

        def shown():
            panel = driver.execute(PANEL)
            ok = panel and panel["heading"] == "Ads 03" and all(w in panel["text"] for w in wanted)
            return ok and "Outside the library" not in panel["text"]
        wait_for(shown, 60, "the details of Ads 03: %r" % driver.execute(PANEL))
        run.sent("GET", "/v1/profiles/" + id_)
        run.sent("GET", "/v1/extensions")
        shot(run, "details")
        run.assert_clean()


def main():
    checks = {"first-load": first_load, "run": run_and_stop, "bulk": bulk_trash_and_undo, "trash": restore_and_purge,
              "restart": daemon_restart, "folders": folders, "proxies": proxies,
              "engine": engine, "extensions": extensions, "cookies": cookies,
              "form": form_create, "details": details}
    return run_check(checks[CHECKS], ARTIFACTS)


if __name__ == "__main__":
    sys.exit(main())
