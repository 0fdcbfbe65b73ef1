// The gallery's component looks: each shared look in its states, as plain markup.

const trail = '<span class="btn-trail" aria-hidden="true">›</span>';

const controls = `
<section id="g-controls" class="row">
  <input type="checkbox" class="check" aria-label="off">
  <input type="checkbox" class="check" checked aria-label="on">
  <input type="checkbox" class="check" aria-checked="mixed" aria-label="mixed">
  <input type="checkbox" class="check" disabled aria-label="disabled">
  <input type="radio" class="radio" name="g" aria-label="off">
  <input type="radio" class="radio" name="g" checked aria-label="on">
  <button type="button" role="switch" class="switch" aria-checked="false" aria-label="off"></button>
  <button type="button" role="switch" class="switch" aria-checked="true" aria-label="on"></button>
  <div class="segmented">
    <span class="segmented-thumb" data-placed></span>
    <button type="button" aria-pressed="true">Dark</button><button type="button" aria-pressed="false">Light</button>
    <button type="button" aria-pressed="false">System</button>
  </div>
  <div role="tablist" class="tabs">
    <button type="button" role="tab" aria-selected="true">Overview</button>
    <button type="button" role="tab" aria-selected="false">Network</button>
    <span class="tabs-indicator" data-placed></span>
  </div>
</section>
<section id="g-buttons" class="row">
  <button type="button" class="btn">Cancel</button>
  <button type="button" class="btn btn-primary">Create profile</button>
  <button type="button" class="btn btn-danger">Move to Trash</button>
  <button type="button" class="btn btn-ghost">Later</button>
  <button type="button" class="btn btn-icon" aria-label="More">⋯</button>
  <button type="button" class="btn btn-link">Learn more${trail}</button>
  <button type="button" class="btn" aria-disabled="true">Disabled</button>
  <button type="button" class="btn btn-primary" aria-busy="true"><span class="spinner"></span>Working…</button>
</section>`;

const status = `
<section id="g-status">
  <div class="banner"><span class="banner-icon">i</span>Sync is paused.</div>
  <div class="banner banner-warn"><span class="banner-icon">!</span>The proxy did not answer.</div>
  <div class="banner banner-error"><span class="banner-icon">×</span>The service stopped.</div>
  <div class="row">
    <span class="dot dot-ok dot-enter"></span><span class="dot dot-warn"></span><span class="dot dot-err"></span>
    <span class="dot dot-off"></span><span class="dot dot-ok dot-ping"></span><span class="dot dot-ok dot-live"></span>
    <span class="spinner"></span>
  </div>
  <span class="skeleton" style="width: 240px"></span>
  <div class="progress" role="progressbar" aria-valuenow="40"><span class="progress-fill" style="--value: 40%"></span></div>
  <div class="progress" role="progressbar" data-indeterminate><span class="progress-band"></span></div>
</section>`;

const row = (name: string, attrs = "") =>
  `<tr ${attrs}><td><input type="checkbox" class="check" aria-label="${name}"></td><td>${name}</td><td>Windows</td><td></td></tr>`;

const tables = `
<section id="g-tables">
  <table class="profile-table">
    <colgroup><col class="col-check"><col><col><col class="col-menu"></colgroup>
    <thead><tr><th></th><th>Name</th><th>Platform</th><th></th></tr></thead>
    <tbody>${row("Shop")}${row("Ads", 'aria-selected="true"')}${row("Mail", "data-menu-open")}</tbody>
  </table>
  <table class="engine-table">
    <colgroup><col><col class="col-version"><col class="col-size"><col class="col-installed"><col class="col-in-use"><col class="col-menu"></colgroup>
    <thead><tr><th>Engine</th><th>Base</th><th>Size</th><th>Installed</th><th>In use</th><th></th></tr></thead>
    <tbody><tr><td>Vorn Browser 142</td><td>142.0.7444</td><td>312 MB</td><td>Mar 3</td><td>4</td><td></td></tr></tbody>
  </table>
</section>`;

const layers = `
<section id="g-layers" class="row">
  <a class="skip-link" href="#g-controls">Skip to content</a>
  <div class="layer layer-in" role="menu"><div role="menuitem">Rename</div><div role="menuitem">Duplicate</div></div>
  <div class="tooltip tip-in-up">Start profile</div>
  <div class="toasts">
    <div class="toast toast-info"><span class="toast-icon">i</span><span class="toast-message">Profile created.</span></div>
    <div class="toast toast-ok"><span class="toast-icon">✓</span><span class="toast-message">Copied.</span></div>
    <div class="toast toast-warn"><span class="toast-icon">!</span><span class="toast-message">Check is slow.</span></div>
    <div class="toast toast-error"><span class="toast-icon">×</span><span class="toast-message">Couldn't start.</span></div>
  </div>
  <dialog class="dialog" open>
    <header class="dialog-header"><h2 class="dialog-title">Move 3 profiles to Trash?</h2></header>
    <div class="dialog-body">They stay in Trash for 30 days.</div>
    <footer class="dialog-footer"><button type="button" class="btn">Cancel</button><button type="button" class="btn btn-danger">Move</button></footer>
  </dialog>
</section>
<section id="g-hero" class="hero">
  <div class="hero-card"><div class="hero-text"><h2 class="fs-20 fw-semibold">Automation</h2>
    <p class="muted">Drive profiles from your own scripts.</p></div><div class="hero-art" aria-hidden="true"></div></div>
</section>`;

const motion = `
<section id="g-motion" class="row">
  <div class="page-in">page-in</div><div class="pane-in">pane-in</div><div class="panel-in">panel-in</div>
  <div class="fade-in">fade-in</div><div class="layer-in-up">layer-in-up</div>
  <span class="live-bar"><i></i><i></i><i></i></span><span class="glyph-up">↑</span><span class="glyph-down">↓</span>
  <span class="gate-breathe">Waiting for your browser…</span>
</section>`;

export const galleryMarkup = controls + status + tables + layers + motion;

/** Puts each segmented thumb under its pressed item and each tab bar under its
 *  selected tab, as the kit's components do. */
export function placeSliders(root: ParentNode) {
  for (const slider of root.querySelectorAll<HTMLElement>(".segmented-thumb, .tabs-indicator")) {
    const current = slider.parentElement?.querySelector<HTMLElement>('[aria-pressed="true"], [aria-selected="true"]');
    if (!current) continue;
    slider.style.setProperty("--slide-x", `${current.offsetLeft}px`);
    slider.style.setProperty("--slide-w", `${current.offsetWidth}px`);
  }
}
