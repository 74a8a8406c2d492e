// A fresh directory under the system's temporary folder, removed with all
// its contents when the owner goes away.
#ifndef ZARNOCK_TEST_UTIL_TEMP_DIR_H
#define ZARNOCK_TEST_UTIL_TEMP_DIR_H

#include <filesystem>
#include <string>

class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    //! The directory's absolute path.
    const std::filesystem::path& Path() const { return m_path; }

    //! Writes `text` to the file `name` inside the directory (created or
    //! replaced) and returns its path.
    std::filesystem::path WriteFile(const std::string& name, const std::string& text) const;

    //! The whole content of a file, empty when it cannot be read.
    static std::string ReadFile(const std::filesystem::path& path);

private:
    std::filesystem::path m_path;
};

#endif // ZARNOCK_TEST_UTIL_TEMP_DIR_H
