// Whether a folder's file system finds an entry only under the exact bytes
// of its name. Where it does, a name that the folder's listing lacks cannot
// be opened under any other spelling either; where it folds case (a folder
// set to ignore case, a FAT or SMB volume) or normalises names, the entry
// Disc1.PNG of the listing also answers to Disc1.png.
#pragma once

namespace tw {

// True only when the file system of the folder open at dirFd is known to
// match names byte for byte in that folder; false when it does not or when
// that cannot be told. One or two system calls.
bool namesMatchExactly(int dirFd);

}  // namespace tw
