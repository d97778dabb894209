// The filesystem libfuse serves at the mount point: its operations, by
// family in attributes, names, data, directories, xattrs and ioctls.
#pragma once

#define FUSE_USE_VERSION 29
#include <fuse.h>

extern const fuse_operations fs_operations;
