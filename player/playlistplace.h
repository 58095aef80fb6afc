// Where player.m3u lives. Beside the program when that folder can be written
// (a build tree, a folder of the user's own), as always; where it cannot (a
// program installed by a package), in the user's data folder, filled the
// first time from the file beside the program when there is one.
#pragma once

#include <string>

namespace playlist {

struct Place {
    std::string path;     // read at start, saved at the end
    std::string seed;     // read instead while path does not exist yet; empty: none
    bool saveable = true; // path's folder can be written, or made
};

// programFolder: the folder of the program file; dataHome and home: the
// values of $XDG_DATA_HOME and $HOME (null or empty when unset). The data
// folder is $XDG_DATA_HOME/expbord, else ~/.local/share/expbord.
Place placeOf(const std::string& programFolder, const char* dataHome, const char* home);

// Makes the missing folders above path (the data folder on the first save).
bool makeFoldersFor(const std::string& path);

} // namespace playlist
