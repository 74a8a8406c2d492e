/*
 * Checks how the per-user data folder is chosen from XDG_DATA_HOME and HOME, and that it is
 * created on the way. Each test works in a temporary directory and changes the environment through
 * scoped objects, which put the old values back in reverse order.
 */
#include <compat/user_folders.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

namespace {

//! Sets an environment variable for the life of the object.
class ScopedEnv
{
public:
    ScopedEnv(const char* name, const char* value) : m_name{name}
    {
        // Copied into a string, because the pointer from getenv may dangle once setenv changes the
        // variable.
        if (const char* old{std::getenv(name)}) m_old = old;
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv()
    {
        if (m_old) {
            setenv(m_name, m_old->c_str(), 1);
        } else {
            unsetenv(m_name);
        }
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
    const char* m_name;
    // Empty when the variable was not set, which differs from set to an empty string.
    std::optional<std::string> m_old;
};

class UserDataFolderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/zarnock_folders_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_root = pattern;
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(m_root, ec);
    }
    std::string m_root;
};

TEST_F(UserDataFolderTest, XdgDataHomeFirst)
{
    const std::string xdg{m_root + "/xdg/data"};
    ScopedEnv xdg_env{"XDG_DATA_HOME", xdg.c_str()};
    ScopedEnv home_env{"HOME", m_root.c_str()};
    EXPECT_EQ(compat::UserDataFolder(), xdg);
    EXPECT_TRUE(std::filesystem::is_directory(xdg));
    EXPECT_FALSE(std::filesystem::exists(m_root + "/.local"));
}

TEST_F(UserDataFolderTest, HomeWhenXdgIsUnsetOrRelative)
{
    // The trailing slash must not be doubled in the result.
    ScopedEnv home_env{"HOME", (m_root + "/").c_str()};
    for (const char* xdg : {static_cast<const char*>(nullptr), "", "relative/dir"}) {
        ScopedEnv xdg_env{"XDG_DATA_HOME", xdg};
        EXPECT_EQ(compat::UserDataFolder(), m_root + "/.local/share");
    }
    EXPECT_TRUE(std::filesystem::is_directory(m_root + "/.local/share"));
}

TEST_F(UserDataFolderTest, NoLocation)
{
    ScopedEnv xdg_env{"XDG_DATA_HOME", nullptr};
    ScopedEnv home_env{"HOME", nullptr};
    EXPECT_EQ(compat::UserDataFolder(), "");
    // Destroyed before home_env, so HOME goes back to unset first and then to its original value.
    ScopedEnv relative_home{"HOME", "somewhere"};
    EXPECT_EQ(compat::UserDataFolder(), "");
}

TEST_F(UserDataFolderTest, CannotBeCreated)
{
    // A regular file as the parent makes creating the folder fail, even for root.
    const std::string file{m_root + "/file"};
    ASSERT_TRUE(std::ofstream{file}.good());
    ScopedEnv xdg_env{"XDG_DATA_HOME", (file + "/data").c_str()};
    EXPECT_EQ(compat::UserDataFolder(), "");
}

} // namespace
