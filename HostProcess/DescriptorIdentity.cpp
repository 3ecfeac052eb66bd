// SPDX-License-Identifier: MIT
#include "DescriptorIdentity.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace tamsu_process {
namespace {

// The type and the inode only: asking for a file's times would make the
// kernel stamp its next write with a fine-grained time, which costs more
// than the question. A host whose system-call filter refuses statx gets
// fstat (or stat) instead. path "" with AT_EMPTY_PATH asks about fd itself.
bool Query(int fd, const char* path, int flags, uint32_t& major, uint32_t& minor, uint64_t& inode,
           uint32_t& type) noexcept
{
    struct statx found;
    if (::statx(fd, path, flags, STATX_TYPE | STATX_INO, &found) == 0) {
        major = found.stx_dev_major;
        minor = found.stx_dev_minor;
        inode = found.stx_ino;
        type = found.stx_mode & S_IFMT;
        return true;
    }
    if (errno != ENOSYS && errno != EPERM) {
        return false;
    }
    struct stat plain {};
    if ((*path == '\0' ? ::fstat(fd, &plain) : ::stat(path, &plain)) != 0) {
        return false;
    }
    major = static_cast<uint32_t>(major(plain.st_dev));
    minor = static_cast<uint32_t>(minor(plain.st_dev));
    inode = plain.st_ino;
    type = plain.st_mode & S_IFMT;
    return true;
}

}  // namespace

bool DescriptorIdentity::Of(int fd, DescriptorIdentity& identity) noexcept
{
    DescriptorIdentity found;
    if (fd < 0 || !Query(fd, "", AT_EMPTY_PATH, found.m_deviceMajor, found.m_deviceMinor,
                         found.m_inode, found.m_type)) {
        return false;
    }
    identity = found;
    return true;
}

bool DescriptorIdentity::OfName(const char* path, DescriptorIdentity& identity) noexcept
{
    DescriptorIdentity found;
    if (path == nullptr || *path == '\0' ||
        !Query(AT_FDCWD, path, 0, found.m_deviceMajor, found.m_deviceMinor, found.m_inode,
               found.m_type)) {
        return false;
    }
    identity = found;
    return true;
}

bool DescriptorIdentity::IsDistinct() const noexcept { return m_type != 0; }

bool DescriptorIdentity::IsPipe() const noexcept { return m_type == S_IFIFO; }

bool DescriptorIdentity::IsHeldBy(int fd) const noexcept
{
    DescriptorIdentity now;
    return IsDistinct() && Of(fd, now) && now == *this;
}

bool DescriptorIdentity::operator==(const DescriptorIdentity& other) const noexcept
{
    return m_deviceMajor == other.m_deviceMajor && m_deviceMinor == other.m_deviceMinor &&
           m_inode == other.m_inode && m_type == other.m_type;
}

}  // namespace tamsu_process
