// The blending tool's OS facts on Linux: file names are bytes already, mmap with madvise, copy_file_range.
#include "fuse_os.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace cuvara::os {

std::vector<std::string> utf8_arguments(int argc, char ** argv) {
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

void binary_standard_streams() {}

int hardware_threads() { return int(std::thread::hardware_concurrency()); }

std::FILE * open_file(const std::string & path, const char * mode) { return std::fopen(path.c_str(), mode); }

bool regular_file_size(const std::string & path, uint64_t & size) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    size = uint64_t(st.st_size);
    return true;
}

bool remove_file(const std::string & path) { return ::unlink(path.c_str()) == 0; }

bool replace_file(const std::string & from, const std::string & to) {
    return std::rename(from.c_str(), to.c_str()) == 0;
}

bool flush_to_disk(std::FILE * f) { return std::fflush(f) == 0 && ::fsync(fileno(f)) == 0; }

MappedFile::~MappedFile() {
    if (view_) munmap(const_cast<uint8_t *>(view_), size_);
    if (file_ >= 0) ::close(int(file_));
}

MappedFile::Opened MappedFile::open(const std::string & path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Opened::cannot_open;
    file_ = fd;
    struct stat st = {};
    if (fstat(fd, &st) != 0 || st.st_size <= 0) return Opened::cannot_map;
    void * view = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (view == MAP_FAILED) return Opened::cannot_map;
    view_ = static_cast<const uint8_t *>(view);
    size_ = size_t(st.st_size);
    madvise(view, size_, MADV_SEQUENTIAL);
    return Opened::ok;
}

void MappedFile::release(size_t from, size_t to) const {
    static const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const size_t first = from / page * page;
    const size_t end = std::min(size_, (to + page - 1) / page * page);
    // pages shared with a neighbouring range are dropped too: a later read simply maps them in again
    if (end > first) madvise(const_cast<uint8_t *>(view_) + first, end - first, MADV_DONTNEED);
}

void MappedFile::prefault(size_t from, size_t to) const {
#ifdef MADV_POPULATE_READ
    static const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const size_t first = from / page * page;
    const size_t end = std::min(size_, (to + page - 1) / page * page);
    if (end > first) madvise(const_cast<uint8_t *>(view_) + first, end - first, MADV_POPULATE_READ);
#else
    (void) from, (void) to;  // a kernel without the call faults the pages in on the way
#endif
}

size_t MappedFile::copy_to(std::FILE * out, uint64_t offset, size_t size) const {
    // The stream's buffer goes out first so the copy lands after it; a "wb" stream then writes on at the
    // descriptor's position, which the copy has moved on.
    if (std::fflush(out) != 0) return 0;
    off_t from = static_cast<off_t>(offset);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::copy_file_range(int(file_), &from, fileno(out), nullptr, size - done, 0);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

}  // namespace cuvara::os
