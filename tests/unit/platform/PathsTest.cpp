/*
 * Checks the folder functions against a controlled environment: a test sets variables through a
 * scoped guard, calls the function, and compares the path or text it returns. The environment is
 * shared by the whole process, so the guards put it back before the next case or test runs. The
 * folder creation test works on real files in a temporary directory instead.
 */
#include "platform/Paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "TempDir.h"

namespace ql {
namespace {

// Sets an environment variable for the life of the object, then puts the old value back.
class EnvVar {
public:
    EnvVar(const char* name, const char* value) : name_(name) {
        // The old value is copied before setenv runs, because changing the variable can invalidate
        // the pointer getenv returned.
        if (const char* v = std::getenv(name)) old_ = v;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvVar() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    // Kept as a pointer, not a copy, so the name must outlive the object; the string literals used
    // here do.
    const char* name_;
    // Empty means the variable was not set at all, which the destructor restores differently from
    // a variable set to "".
    std::optional<std::string> old_;
};

TEST(PathsTest, FoldersFollowTheXdgVariables) {
    struct Case {
        const char* config;  // XDG_CONFIG_HOME, nullptr: unset
        const char* data;    // XDG_DATA_HOME
        std::string expectConfig, expectData;
    };
    const Case cases[] = {
        {"/x/cfg", "/x/data", "/x/cfg/quenlo", "/x/data/quenlo"},
        {nullptr, nullptr, "/home/t/.config/quenlo", "/home/t/.local/share/quenlo"},
        {"", "", "/home/t/.config/quenlo", "/home/t/.local/share/quenlo"},
        // Relative values are ignored, as the base-directory rules say.
        {"rel/cfg", "rel/data", "/home/t/.config/quenlo", "/home/t/.local/share/quenlo"},
    };
    // Fixes the base of the fallback paths: with XDG_CONFIG_HOME unset, empty or relative, the
    // result is /home/t/.config/quenlo.
    EnvVar home("HOME", "/home/t");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expectConfig);
        EnvVar cfg("XDG_CONFIG_HOME", c.config);
        EnvVar data("XDG_DATA_HOME", c.data);
        EXPECT_EQ(c.expectConfig, configDir());
        EXPECT_EQ(c.expectData, dataDir());
    }
}

TEST(PathsTest, HomeFolderIsWrittenAsTilde) {
    struct Case {
        const char* home;
        std::string text, expected;
    };
    // A match must be a whole path: "/home/ann" inside "/home/anna" or "/srv/home/ann" stays. A
    // trailing slash in HOME makes no difference, and a HOME of "/" replaces nothing.
    const Case cases[] = {
        {"/home/ann", "No defaults file at /home/ann/.config/quenlo/defaults.plist; starting",
         "No defaults file at ~/.config/quenlo/defaults.plist; starting"},
        {"/home/ann", "secrets are kept in /home/ann/.local/share/quenlo/keychain (and /home/ann)",
         "secrets are kept in ~/.local/share/quenlo/keychain (and ~)"},
        {"/home/ann/", "kept it as \"/home/ann/x.plist.corrupt\" and /home/ann", "kept it as \"~/x.plist.corrupt\" and ~"},
        {"/home/ann", "/home/ann/a:/home/ann/b", "~/a:~/b"},
        // Other folders that merely begin with the same letters stay whole.
        {"/home/ann", "/home/anna/.config and /home/ann.bak and /srv/home/ann and x/home/ann",
         "/home/anna/.config and /home/ann.bak and /srv/home/ann and x/home/ann"},
        {"/", "/etc/quenlo and /home", "/etc/quenlo and /home"},
        {"/root", "/root/.config/quenlo", "~/.config/quenlo"},
    };
    for (const Case& c : cases) {
        EnvVar home("HOME", c.home);
        EXPECT_EQ(withHomeAsTilde(c.text), c.expected) << c.home << " " << c.text;
    }
}

TEST(PathsTest, ResourceFolderCanBeOverridden) {
    {
        EnvVar res("QUENLO_RESOURCE_DIR", "/opt/res");
        EXPECT_EQ("/opt/res", resourceDir());
    }
    EnvVar res("QUENLO_RESOURCE_DIR", nullptr);
    EXPECT_FALSE(resourceDir().empty());
}

TEST(PathsTest, MakeDirsCreatesPrivateFolders) {
    test::TempDir dir;
    EXPECT_TRUE(makeDirs(dir / "a/b/c"));
    // The intermediate folder must be private too, not just the last one.
    EXPECT_EQ(0700u, test::fileMode(dir / "a"));
    EXPECT_EQ(0700u, test::fileMode(dir / "a/b/c"));
    EXPECT_TRUE(makeDirs(dir / "a/b/c"));  // already there
    test::writeAll(dir / "file", "x");
    // An existing path counts as success only when it is a folder.
    EXPECT_FALSE(makeDirs(dir / "file"));
    EXPECT_FALSE(makeDirs(dir / "file/sub"));
    EXPECT_FALSE(makeDirs(""));
}

}  // namespace
}  // namespace ql
