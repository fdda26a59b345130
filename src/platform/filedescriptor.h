#pragma once

// A file descriptor with one owner: closed when the owner goes. -1 holds
// nothing (a failed socket() or open() can be handed over as it is).

#include <unistd.h>

namespace platform {

class CFileDescriptor {
public:
    explicit CFileDescriptor(int fd = -1) : m_fd(fd) {}
    ~CFileDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    CFileDescriptor(const CFileDescriptor&) = delete;
    CFileDescriptor& operator=(const CFileDescriptor&) = delete;

    int Get() const { return m_fd; }

private:
    int m_fd;
};

} // namespace platform
