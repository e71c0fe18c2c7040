#include "base/exactnames.h"

#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>

#include <cstdint>

namespace tw {

bool namesMatchExactly(int dirFd) {
  struct statfs fs;
  if (::fstatfs(dirFd, &fs) != 0) return false;
  switch (static_cast<uint32_t>(fs.f_type)) {
    case BTRFS_SUPER_MAGIC: return true;
    // These can ignore case folder by folder, which the folder's flags tell.
    case EXT4_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC: {
      int flags = 0;
      // The flags are an int to the kernel, whatever the request's name suggests.
      if (::ioctl(dirFd, FS_IOC_GETFLAGS, &flags) != 0) return false;
      return (static_cast<unsigned>(flags) & FS_CASEFOLD_FL) == 0;
    }
    // Others may fold case for the whole volume (FAT, SMB, an XFS made so)
    // without a flag to show it.
    default: return false;
  }
}

}  // namespace tw
