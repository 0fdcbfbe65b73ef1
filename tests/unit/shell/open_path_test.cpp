/*
 * Checks how a requested target is sorted into a web address or a folder, and what then reaches
 * the system opener. The classification tests call the classifier directly and compare the
 * rewritten address or the exact refusal text. The fixture builds a throwaway data home, puts a
 * recording script first on PATH and goes through the real platform opener, so the script's log
 * shows the arguments that arrived. PATH belongs to the whole process, so it is changed for one
 * test at a time and put back afterwards. The opener runs on its own, so its log has to be polled.
 */
#include "lib/commands_open_path.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/shell_open.hpp"

namespace vorn::desktop {
namespace {

namespace fs = std::filesystem;

// Shared ending of the refusals for an address that parses and carries no credentials but whose
// scheme and host are not accepted together; the other refusals end in their own reason.
const std::string kOnlyAllowed =
    "only https://vorn.example, https://github.com and the local daemon are allowed";

TEST(OpenPathClassify, applies_the_web_address_rules) {
  struct Case {
    std::string path;
    std::string opened;  // empty: refused
    // Left empty in accepted rows, where it is not compared.
    std::string message;
  };
  const std::vector<Case> cases = {
      {"   ", "", "nothing to open"},
      {"", "", "nothing to open"},
      {"http://127.0.0.5:9/x", "http://127.0.0.5:9/x", ""},
      {"http://[::1]:27100/v1/health", "http://[::1]:27100/v1/health", ""},
      {"http://localhost:8080/", "http://localhost:8080/", ""},
      {"http://LOCALHOST/", "http://localhost/", ""},
      {"  https://vorn.example/docs  ", "https://vorn.example/docs", ""},
      {"HTTPS://WWW.VORN.EXAMPLE/Path", "https://www.vorn.example/Path", ""},
      {"https://github.com/org/repo", "https://github.com/org/repo", ""},
      {"https://github.com/a b", "https://github.com/a%20b", ""},
      {"http://127.1/", "http://127.0.0.1/", ""},
      {"https://GitHub.com:443/x", "https://github.com/x", ""},
      {"https://:@github.com/", "https://github.com/", ""},
      {"http://0x7f000001:27100/v1", "http://127.0.0.1:27100/v1", ""},
      {"http://[0::1]/", "http://[::1]/", ""},
      // What is checked is what is opened: the host as the browser reads it.
      {"https://vorn%2Eexample/", "https://vorn.example/", ""},
      {"https://vorn.example\\@evil.test/", "https://vorn.example/@evil.test/", ""},
      {"https://vorn.example/a\tb", "https://vorn.example/ab", ""},
      {"http://[::2]/", "", "refusing to open http://[::2]/: " + kOnlyAllowed},
      {"http://128.0.0.1/", "", "refusing to open http://128.0.0.1/: " + kOnlyAllowed},
      {"http://localhost./", "", "refusing to open http://localhost./: " + kOnlyAllowed},
      {"https://127.0.0.1/", "", "refusing to open https://127.0.0.1/: " + kOnlyAllowed},
      {"https://localhost/", "", "refusing to open https://localhost/: " + kOnlyAllowed},
      {"http://vorn.example/", "", "refusing to open http://vorn.example/: " + kOnlyAllowed},
      {"http://10.0.0.1/", "", "refusing to open http://10.0.0.1/: " + kOnlyAllowed},
      {"https://evilvorn.example/", "", "refusing to open https://evilvorn.example/: " + kOnlyAllowed},
      {"https://vorn.example.evil.test/", "",
       "refusing to open https://vorn.example.evil.test/: " + kOnlyAllowed},
      {"ftp://vorn.example/", "", "refusing to open ftp://vorn.example/: " + kOnlyAllowed},
      {"https://user@vorn.example/", "", "refusing to open https://user@vorn.example/: credentials in URL"},
      {"https://:pw@vorn.example/", "", "refusing to open https://:pw@vorn.example/: credentials in URL"},
      {"http://localhost@evil.test/", "", "refusing to open http://localhost@evil.test/: credentials in URL"},
      {"file:///etc/passwd", "", "refusing to open file:///etc/passwd: no host"},
      {"foo://", "", "refusing to open foo://: no host"},
      {"mailto:x://y", "", "refusing to open mailto:x://y: no host"},
      {"https://u:@vorn.example/", "", "refusing to open https://u:@vorn.example/: credentials in URL"},
      {"http://exa mple.com/", "", "refusing to open http://exa mple.com/: invalid domain character"},
      {"https://[::1/", "", "refusing to open https://[::1/: invalid IPv6 address"},
      {"https://vorn.example:99999/", "", "refusing to open https://vorn.example:99999/: invalid port number"},
      {"://vorn.example/", "", "refusing to open ://vorn.example/: relative URL without a base"},
  };
  for (const auto& c : cases) {
    auto got = classify_open_target(c.path);
    if (c.opened.empty()) {
      // Stops the test before error() is read from a result that holds a value.
      ASSERT_FALSE(got.has_value()) << c.path;
      EXPECT_EQ(got.error(), c.message) << c.path;
    } else {
      // The streamed text is evaluated only when the assertion fails, so error() is not touched on
      // a success.
      ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error();
      // get_if gives null when the target was taken for something other than a web address.
      const auto* web = std::get_if<WebTarget>(&*got);
      ASSERT_NE(web, nullptr) << c.path;
      EXPECT_EQ(web->url, c.opened);
    }
  }
}

// Tab, DEL and U+0085 are refused in a folder path while é passes. U+0085 arrives as the bytes C2
// 85, so a check for ASCII controls alone would miss it.
TEST(OpenPathClassify, checks_control_characters_only_in_folder_paths) {
  EXPECT_EQ(classify_open_target("/data/a\tb").error(), "path contains invalid characters");
  // The literal is split because a hex escape swallows every hex digit after it, and b is one.
  EXPECT_EQ(classify_open_target("/data/a\x7f" "b").error(), "path contains invalid characters");
  EXPECT_EQ(classify_open_target("/data/a\xc2\x85" "b").error(), "path contains invalid characters");
  EXPECT_TRUE(classify_open_target("/data/caf\xc3\xa9").has_value());
  // A tab inside a web address is the parser's business (it drops it), not the
  // character rule's.
  EXPECT_TRUE(classify_open_target("https://vorn.example/a\tb").has_value());
}

// /data/home2 starts with the text /data/home but is a different component, so a plain prefix
// comparison would wrongly let it in. The folder counts as being within itself.
TEST(OpenPathFolder, compares_by_path_components) {
  EXPECT_TRUE(path_within("/data/home", "/data/home"));
  EXPECT_TRUE(path_within("/data/home/logs", "/data/home"));
  // A trailing slash gives a std::filesystem path an empty last component, which the inner path
  // must not be required to match.
  EXPECT_TRUE(path_within("/data/home/logs", "/data/home/"));
  EXPECT_FALSE(path_within("/data/home2", "/data/home"));
  EXPECT_FALSE(path_within("/data", "/data/home"));
}

class OpenPathOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at once apart. Tests in one process share the
    // folder name, hence the removal before building.
    root_ = fs::temp_directory_path() / ("vorn-open-path-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "home" / "logs");
    fs::create_directories(root_ / "home2");
    fs::create_directories(root_ / "bin");
    std::ofstream(root_ / "home" / "vorn.db") << "db";
    // By its text this path lies inside the data home, but it resolves to the sibling home2.
    fs::create_directory_symlink(root_ / "home2", root_ / "home" / "escape");
    // Only the path is set here. The file appears once the script runs, so its absence shows that
    // nothing was opened.
    log_ = root_ / "opened.log";
    // A stand-in opener that records the argument vector it was started with.
    const fs::path fake = root_ / "bin" / "xdg-open";
    // One line per argument, appended, so successive opens add up in the log. The temporary stream
    // closes at the end of the statement, which leaves the script complete before anything starts
    // it.
    std::ofstream(fake) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << log_.string()
                        << "'; done\n";
    fs::permissions(fake, fs::perms::owner_all);
    // Copied into a string because setenv may invalidate the pointer that getenv returned.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", ((root_ / "bin").string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(root_);
  }

  // Runs the whole path from the typed text to the started process, with home as the data folder.
  Result<void, std::string> open(const std::string& path) {
    return open_path(path, root_ / "home", [](const std::string& a) { return platform::shell_open(a); });
  }

  // The arguments the stand-in opener logged, once `count` lines are there.
  std::vector<std::string> opened(std::size_t count) {
    // Polls for up to about five seconds, 500 rounds of 10 ms, reading the log from its start each
    // time; the result holds all lines so far, not just the newest.
    for (int i = 0; i < 500; ++i) {
      std::ifstream in(log_);
      std::vector<std::string> lines;
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      if (lines.size() >= count) return lines;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // On a timeout the list is empty, so the caller's comparison fails instead of hanging.
    return {};
  }

  fs::path root_;
  fs::path log_;
  std::string old_path_;
};

TEST_F(OpenPathOnDisk, opens_the_data_home_and_folders_inside_it) {
  // The opener is not waited for: take each open's line before the next, so the two
  // children cannot race on the log.
  ASSERT_TRUE(open("  " + (root_ / "home").string() + " ").has_value());
  EXPECT_EQ(opened(1), std::vector<std::string>{(root_ / "home").string()});
  ASSERT_TRUE(open((root_ / "home" / "logs").string()).has_value());
  // The log still holds the first open's line, so both are expected.
  EXPECT_EQ(opened(2), (std::vector<std::string>{(root_ / "home").string(), (root_ / "home" / "logs").string()}));
}

TEST_F(OpenPathOnDisk, refuses_folders_outside_the_data_home) {
  const std::string sibling = (root_ / "home2").string();
  EXPECT_EQ(open(sibling).error(),
            "refusing to open " + sibling + ": only folders inside the data folder can be opened");
  // A link inside the data home that leads out of it is judged by where it leads.
  const std::string through_link = (root_ / "home" / "escape").string();
  // The refusal names the link as it was asked for, not the folder it leads to.
  EXPECT_EQ(open(through_link).error(),
            "refusing to open " + through_link + ": only folders inside the data folder can be opened");
  const std::string file = (root_ / "home" / "vorn.db").string();
  EXPECT_EQ(open(file).error(), file + " is not a folder");
  const std::string missing = (root_ / "home" / "nope").string();
  EXPECT_EQ(open(missing).error(), missing + " is not a folder");
  // Covers all four refusals above, since none of them may have created the log.
  EXPECT_FALSE(fs::exists(log_)) << "a refused target reached the opener";
}

TEST_F(OpenPathOnDisk, passes_the_web_address_as_one_argument_never_through_a_shell) {
  // A shell would split this at the semicolon and run the $(id) part. Arriving as one unchanged
  // line proves that neither happened, and that %20 was not decoded.
  const std::string url = "http://127.0.0.1:27100/a;touch%20x$(id)";
  ASSERT_TRUE(open(url).has_value());
  EXPECT_EQ(opened(1), std::vector<std::string>{url});
}

// PATH holds a single folder that does not exist, so the opener's lookup ends in error 2. TearDown
// puts the old PATH back.
TEST_F(OpenPathOnDisk, reports_an_opener_that_cannot_start) {
  ::setenv("PATH", (root_ / "nowhere").c_str(), 1);
  const std::string url = "https://vorn.example/";
  EXPECT_EQ(open(url).error(), "cannot open " + url + ": No such file or directory (os error 2)");
}

TEST(OpenPathNoHome, cannot_resolve_without_a_data_home) {
  const std::string tmp = fs::temp_directory_path().string();
  // The folder exists and this opener reports success, so the error can only come from the missing
  // data home.
  auto result = open_path(tmp, std::nullopt, [](const std::string&) { return Result<void, std::string>{}; });
  EXPECT_EQ(result.error(), "cannot resolve " + tmp);
}

}  // namespace
}  // namespace vorn::desktop
