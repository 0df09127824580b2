// Which file systems take a reservation (fallocate) as proof that an
// overwrite of a file's blocks will find room, by statfs's f_type.
#pragma once

#include <cstdint>

#include "ini/save_policy.h"

namespace linkfix::posix {

// Only those known to overwrite a file's blocks where they lie take the
// reservation as proof: ext2/3/4 (data=journal too: the journal's room is
// its own), and the memory file systems, whose pages an overwrite writes
// into. Every other one counts as copy-on-write, whatever it is: btrfs, ZFS
// and bcachefs are; XFS may share a file's extents with a copy; overlay and
// FUSE pass the write to a file system they do not name (container storage
// is often overlay over btrfs); NFS, CIFS and other network file systems
// leave it to a server; ecryptfs writes through another file system; f2fs
// writes out of place by design; and a kind not known here proves nothing.
inline TFileSystemKind FileSystemKindOf(std::uint32_t f_type) {
  switch (f_type) {
    case 0xEF53u:      // ext2, ext3, ext4
    case 0x01021994u:  // tmpfs
    case 0x858458F6u:  // ramfs
      return TFileSystemKind::kKeepsBlocks;
    default:
      return TFileSystemKind::kCopyOnWrite;
  }
}

}  // namespace linkfix::posix
