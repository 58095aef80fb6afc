#include "playlistplace.h"
#include "playlistfile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace playlist {

namespace {

bool exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// With the effective ids, as the save's rename will be checked.
bool canWriteFolder(const std::string& folder)
{
    struct stat st {};
    return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

// The folder is there and writable, or the nearest one that is there is a
// writable folder in which the rest can be made.
bool canHaveFolder(std::string folder)
{
    for (;;) {
        struct stat st {};
        if (::stat(folder.c_str(), &st) == 0)
            return canWriteFolder(folder);
        if (errno != ENOENT || folder == "/" || folder == ".")
            return false;
        folder = folderOf(folder);
    }
}

} // namespace

Place placeOf(const std::string& programFolder, const char* dataHome, const char* home)
{
    const std::string beside = programFolder + "/player.m3u";
    if (canWriteFolder(programFolder))
        return {beside, "", true};
    // Only absolute values count (the base directory rules).
    std::string data;
    if (dataHome && dataHome[0] == '/')
        data = dataHome;
    else if (home && home[0] == '/')
        data = std::string(home) + "/.local/share";
    if (data.empty())
        return {beside, "", false};
    const std::string folder = data + "/expbord";
    Place place{folder + "/player.m3u", "", canHaveFolder(folder)};
    if (!exists(place.path) && exists(beside))
        place.seed = beside;
    return place;
}

bool makeFoldersFor(const std::string& path)
{
    const std::string folder = folderOf(path);
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    if (errno != ENOENT || folder == "/" || folder == "." || !makeFoldersFor(folder))
        return false;
    return ::mkdir(folder.c_str(), 0755) == 0 || errno == EEXIST;
}

} // namespace playlist
