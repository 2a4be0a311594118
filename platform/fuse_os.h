// The operating-system facts the blending tool relies on: its arguments as UTF-8, files opened by UTF-8 names,
// a whole file mapped read-only, copying bytes between files inside the kernel, flushing a file to the disk,
// renaming over an existing file, and the processor count. One implementation per OS (linux/, windows/); the
// tool never tests which OS it runs on. Separate from platform.h so that the tool links nothing of the host.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace cuvara::os {

// The arguments after the program name, each as UTF-8 (on Windows read from the UTF-16 command line, so a
// name outside the ANSI code page survives).
std::vector<std::string> utf8_arguments(int argc, char ** argv);

// Standard output and error carry bytes unchanged: no newline translation, so the reports are the same bytes
// on every OS.
void binary_standard_streams();

// Processors the hardware offers for threads; 0 when unknown.
int hardware_threads();

// fopen by a UTF-8 name with the usual mode letters.
std::FILE * open_file(const std::string & path, const char * mode);

// Size of a regular file (no folder, pipe or device); false when there is none at path.
bool regular_file_size(const std::string & path, uint64_t & size);

// Removes a file by its UTF-8 name.
bool remove_file(const std::string & path);

// Renames from over to (replacing an existing file) so that the new name appears whole or not at all.
bool replace_file(const std::string & from, const std::string & to);

// Writes the stream's buffer out and waits until the data is on the disk.
bool flush_to_disk(std::FILE * f);

// A whole file mapped read-only at one address for the life of the object; other readers and deleters of the
// file are not locked out. Pages are read with the sequential-access hint.
class MappedFile {
public:
    enum class Opened { ok, cannot_open, cannot_map };

    MappedFile() = default;
    ~MappedFile();
    MappedFile(const MappedFile &) = delete;
    MappedFile & operator=(const MappedFile &) = delete;

    Opened open(const std::string & path);  // an empty file cannot be mapped
    const uint8_t * data() const { return view_; }
    size_t size() const { return size_; }

    // Lets the pages of bytes [from, to) leave this process's memory; a later read maps them in again.
    void release(size_t from, size_t to) const;
    // Maps the pages of bytes [from, to) in with one call (a hint).
    void prefault(size_t from, size_t to) const;
    // Appends bytes [offset, offset + size) of this file to `out` inside the kernel, after writing out the
    // stream's buffer. Returns how many bytes it copied, 0 where the kernel cannot (the caller then writes
    // the rest from the mapping through the stream).
    size_t copy_to(std::FILE * out, uint64_t offset, size_t size) const;

private:
    const uint8_t * view_ = nullptr;
    size_t size_ = 0;
    intptr_t file_ = -1;    // the OS's handle of the open file
    intptr_t mapping_ = 0;  // the mapping object, where the OS has one
};

}  // namespace cuvara::os
