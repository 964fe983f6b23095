#include "platform/dos/fcb_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/host_files/host_files.h"
#include "platform/signals/signals.h"

namespace farlim {
namespace {

constexpr std::uint16_t kDefaultRecordSize = 0x80;
constexpr std::uint64_t kSegmentEnd = 0x10000;
constexpr std::uint64_t kLargestDosFile = 0xFFFFFFFFu;
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The regular file of the directory whose name equals `name` but for case; of several, the
// first in byte order, so that the choice does not depend on the order of the directory.
// Read with readdir, and only the entries of that name looked at (through a link): a save opens
// its file twice, and most entries of a directory are other names.
std::optional<std::string> find_entry(const std::filesystem::path& directory,
                                      const std::string& name) {
  DIR* listing = ::opendir(directory.c_str());
  if (!listing) return std::nullopt;
  std::optional<std::string> found;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view entry_name = entry->d_name;
    if (entry_name.size() != name.size() ||
        !std::equal(entry_name.begin(), entry_name.end(), name.begin(),
                    [](char a, char b) { return ascii_upper(a) == ascii_upper(b); }))
      continue;
    struct stat status {};
    if (::fstatat(::dirfd(listing), entry->d_name, &status, 0) != 0 || !S_ISREG(status.st_mode))
      continue;
    if (!found || entry_name < *found) found = std::string(entry_name);
  }
  ::closedir(listing);
  return found;
}

// DOS stamps: date (year - 1980) << 9 | month << 5 | day; time hour << 11 | minute << 5 | the
// second halved.
void write_date_time(FcbView fcb, int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0) return;
  std::tm local{};
  const std::time_t when = status.st_mtime;
  if (!localtime_r(&when, &local)) return;
  std::uint16_t date = 0x0021;  // 1 January 1980, the earliest DOS knows
  std::uint16_t time = 0;
  const int year = local.tm_year + 1900;
  if (year > 2107) {
    date = static_cast<std::uint16_t>(127 << 9 | 12 << 5 | 31);
    time = static_cast<std::uint16_t>(23 << 11 | 59 << 5 | 29);
  } else if (year >= 1980) {
    date = static_cast<std::uint16_t>((year - 1980) << 9 | (local.tm_mon + 1) << 5 | local.tm_mday);
    time = static_cast<std::uint16_t>(local.tm_hour << 11 | local.tm_min << 5 | local.tm_sec / 2);
  }
  fcb.set_date(date);
  fcb.set_time(time);
}

// What open and create leave in the FCB: the drive made explicit, block 0, records of 80h.
void fill_opened_fcb(FcbView fcb, std::uint32_t size, int fd) {
  if (fcb.drive() == 0) fcb.set_drive(DriveMap::kDefaultDrive);
  fcb.set_current_block(0);
  fcb.set_record_size(kDefaultRecordSize);
  fcb.set_file_size(size);
  write_date_time(fcb, fd);
}

bool is_disk_full(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

}  // namespace

std::optional<std::string> fcb_host_name(const Memory& memory, Segment segment, Offset offset) {
  const ConstFcbView fcb(memory, segment, offset);
  std::string name, extension;
  for (std::size_t i = 0; i < kFcbNameBytes; ++i) name += static_cast<char>(fcb.name_byte(i));
  for (std::size_t i = 0; i < kFcbExtensionBytes; ++i)
    extension += static_cast<char>(fcb.extension_byte(i));
  name.erase(name.find_last_not_of(' ') + 1);
  extension.erase(extension.find_last_not_of(' ') + 1);
  if (name.empty() || name[0] == ' ') return std::nullopt;
  for (const char c : name + extension) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F || c == '/' || c == '?' || c == '*') return std::nullopt;
  }
  std::string joined = extension.empty() ? name : name + "." + extension;
  if (joined == "." || joined == "..") return std::nullopt;
  return joined;
}

struct FcbFiles::Transfer {
  std::uint16_t record_size = kDefaultRecordSize;
  std::uint32_t record = 0;    // the random record number
  std::uint64_t position = 0;  // in bytes
  std::uint16_t records = 0;   // the records that fit below the end of the DTA's segment
  bool segment_end = false;    // the transfer would reach seg:10000h
  std::size_t bytes() const { return static_cast<std::size_t>(records) * record_size; }
};

FcbFiles::FcbFiles(Memory& memory, DriveMap drives) : memory_(memory), drives_(std::move(drives)) {}

FcbFiles::~FcbFiles() { discard_all(); }

void FcbFiles::set_disk_transfer_address(Segment segment, Offset offset) {
  dta_segment_ = segment;
  dta_offset_ = offset;
}

// A file found again by a read through a closed FCB is opened for reading only.
std::optional<FcbFiles::HostFile> FcbFiles::open_existing(Segment segment, Offset offset,
                                                          bool writable) const {
  const auto directory = drives_.directory(FcbView(memory_, segment, offset).drive());
  const auto name = fcb_host_name(memory_, segment, offset);
  if (!directory || !name) return std::nullopt;
  const auto entry = find_entry(*directory, *name);
  if (!entry) return std::nullopt;
  const std::filesystem::path path = *directory / *entry;
  int fd = -1;
  if (writable) fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0 && (!writable || errno == EACCES || errno == EPERM || errno == EROFS ||
                 errno == ETXTBSY))
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);  // a read-only file reads
  if (fd < 0) return std::nullopt;
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<std::uint64_t>(status.st_size) > kLargestDosFile) {
    ::close(fd);
    return std::nullopt;
  }
  return HostFile{fd, false, *directory, *entry, {}};
}

FcbFiles::HostFile* FcbFiles::host_file(Segment segment, Offset offset) {
  const auto it = open_.find(key(segment, offset));
  return it == open_.end() ? nullptr : &it->second;
}

void FcbFiles::discard(HostFile& file) {
  if (!file.created) {
    if (file.fd >= 0) ::close(file.fd);
    file.fd = -1;
    return;
  }
  TemporaryFile temporary{file.fd, file.temporary_name};
  discard_temporary_file(temporary, file.directory);
  file.fd = -1;
  file.temporary_name.clear();
}

// An FCB opened again loses its old file; a save never finished is thrown away.
void FcbFiles::forget(Segment segment, Offset offset) {
  const auto it = open_.find(key(segment, offset));
  if (it == open_.end()) return;
  discard(it->second);
  open_.erase(it);
}

void FcbFiles::discard_all() {
  for (auto& [address, file] : open_) discard(file);
  open_.clear();
}

std::uint8_t FcbFiles::open_file(Segment segment, Offset offset) {
  forget(segment, offset);
  auto file = open_existing(segment, offset, true);
  if (!file) return kFcbFailed;
  struct stat status {};
  fstat(file->fd, &status);
  fill_opened_fcb(FcbView(memory_, segment, offset), static_cast<std::uint32_t>(status.st_size),
                  file->fd);
  open_[key(segment, offset)] = *file;
  return kFcbSuccess;
}

std::uint8_t FcbFiles::create_file(Segment segment, Offset offset) {
  forget(segment, offset);
  const auto directory = drives_.directory(FcbView(memory_, segment, offset).drive());
  const auto name = fcb_host_name(memory_, segment, offset);
  if (!directory || !name) return kFcbFailed;
  const auto existing = find_entry(*directory, *name);
  // A symbolic link is saved through: the file it leads to is replaced, in its own directory.
  const auto destination =
      save_destination(*directory / (existing ? *existing : ascii_lower(*name)));
  if (!destination) return kFcbFailed;
  const std::filesystem::path place = destination->parent_path();
  const std::string final_name = destination->filename().string();
  struct stat old {};
  const bool replaces = ::stat(destination->c_str(), &old) == 0;
  if (replaces && !S_ISREG(old.st_mode)) return kFcbFailed;  // a directory of that name stays
  // A file that may not be written stays, as DOS keeps a read-only file: the rename that puts
  // the new file in place would replace it all the same.
  if (replaces && ((old.st_mode & 0222) == 0 ||
                   faccessat(AT_FDCWD, destination->c_str(), W_OK, AT_EACCESS) != 0))
    return kFcbFailed;
  remove_abandoned_temporaries(place, final_name);
  TemporaryFile temporary = create_temporary_file(place, final_name, faults_.named_temporaries);
  if (temporary.fd < 0) return kFcbFailed;
  // The new file keeps the old one's mode, or the create fails.
  if (replaces && !take_mode(temporary.fd, old.st_mode,
                             std::exchange(faults_.fail_next_mode_change, false))) {
    discard_temporary_file(temporary, place);
    return kFcbFailed;
  }
  fill_opened_fcb(FcbView(memory_, segment, offset), 0, temporary.fd);
  open_[key(segment, offset)] = HostFile{temporary.fd, true, place, final_name, temporary.name};
  return kFcbSuccess;
}

// Puts a created file in place under its final name, replacing the old file in one step.
bool FcbFiles::put_in_place(HostFile& file, int signal_while_placing, SaveStep stop_at) {
  TemporaryFile temporary{file.fd, file.temporary_name};
  const bool placed = put_temporary_in_place(temporary, file.directory, file.final_name,
                                             signal_while_placing, stop_at);
  file.fd = temporary.fd;
  file.temporary_name = temporary.name;
  return placed;
}

std::uint8_t FcbFiles::close_file(Segment segment, Offset offset) {
  const auto it = open_.find(key(segment, offset));
  if (it == open_.end()) return kFcbSuccess;  // as DOS 3 and later: closing a closed FCB succeeds
  HostFile file = it->second;
  open_.erase(it);
  const bool fault = std::exchange(faults_.fail_next_close, false);
  const int signal_number = std::exchange(faults_.signal_while_placing, 0);
  // No signal ends the process while close puts a created file in place: the file is in place,
  // or its temporary removed, before a signal that came meanwhile acts.
  if (file.created) stop_at_step(faults_.stop_at, SaveStep::closing);
  std::optional<SignalsHeld> held;
  if (file.created) held.emplace();
  bool closed = false;
  if (fault) {
    closed = false;
  } else if (file.created) {
    closed = put_in_place(file, signal_number, faults_.stop_at);
  } else {
    closed = ::close(file.fd) == 0;
    file.fd = -1;
  }
  discard(file);  // whatever is left: the descriptor, a temporary file not put in place
  return closed ? kFcbSuccess : kFcbFailed;
}

FcbFiles::Transfer FcbFiles::plan(Segment segment, Offset offset, std::uint16_t count) {
  Transfer transfer;
  FcbView fcb(memory_, segment, offset);
  transfer.record_size = fcb.record_size();
  if (transfer.record_size == 0) {
    transfer.record_size = kDefaultRecordSize;
    fcb.set_record_size(kDefaultRecordSize);
  }
  transfer.record = fcb.random_record_for(transfer.record_size);
  transfer.position = static_cast<std::uint64_t>(transfer.record) * transfer.record_size;
  // DOS cuts a transfer that reaches the end of the DTA's segment (ending exactly there too)
  // to the records that fit below it, and answers 2.
  const std::uint64_t end = dta_offset_ + static_cast<std::uint64_t>(count) * transfer.record_size;
  transfer.segment_end = end >= kSegmentEnd;
  const std::uint64_t fit = (kSegmentEnd - dta_offset_) / transfer.record_size;
  transfer.records = static_cast<std::uint16_t>(
      transfer.segment_end ? std::min<std::uint64_t>(count, fit) : count);
  return transfer;
}

// The random record moves on by the records transferred; current block and record follow it.
void FcbFiles::finish(Segment segment, Offset offset, const Transfer& transfer,
                      std::uint32_t records) {
  const std::uint32_t next = transfer.record + records;
  FcbView fcb(memory_, segment, offset);
  fcb.set_random_record_for(transfer.record_size, next);
  fcb.set_current_block(static_cast<std::uint16_t>(next / 128));
  fcb.set_current_record(static_cast<std::uint8_t>(next % 128));
}

BlockAnswer FcbFiles::random_block_read(Segment segment, Offset offset, std::uint16_t count) {
  HostFile* file = host_file(segment, offset);
  if (!file) {
    // DOS reads on through an FCB that was closed: it finds the file again by its name.
    auto again = open_existing(segment, offset, false);
    if (!again) return {kFcbFailed, 0};
    file = &(open_[key(segment, offset)] = *again);
  }
  const Transfer transfer = plan(segment, offset, count);
  std::vector<std::uint8_t> buffer(transfer.bytes());  // zeroed: DOS fills a partial record with 0
  std::size_t wanted = buffer.size();
  if (std::exchange(faults_.short_next_read, false) && wanted > 0) --wanted;
  std::size_t got = 0;
  bool failed = std::exchange(faults_.fail_next_read, false);
  while (!failed && got < wanted) {
    const ssize_t n = pread(file->fd, buffer.data() + got, wanted - got,
                            static_cast<off_t>(transfer.position + got));
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      failed = true;
    }
  }
  const std::size_t size = transfer.record_size;
  std::uint8_t result = kFcbSuccess;
  std::uint32_t records = static_cast<std::uint32_t>(got / size);
  if (failed) {
    result = kFcbFailed;  // only the whole records before the failure count
  } else if (got == buffer.size()) {
    result = transfer.segment_end ? kFcbSegmentEnd : kFcbSuccess;
  } else if (got % size != 0) {
    result = kFcbEndOfFilePartial;  // the partial record counts; its rest stays zero
    ++records;
  } else {
    result = kFcbEndOfFile;
  }
  for (std::size_t i = 0; i < records * size; ++i)
    memory_.write_byte(dta_segment_, static_cast<Offset>(dta_offset_ + i), buffer[i]);
  finish(segment, offset, transfer, records);
  return {result, static_cast<std::uint16_t>(records)};
}

BlockAnswer FcbFiles::random_block_write(Segment segment, Offset offset, std::uint16_t count) {
  // No write goes through a closed FCB: it would change a file in place, past the temporary
  // file that keeps a good file whole until a save is complete.
  HostFile* file = host_file(segment, offset);
  if (!file) return {kFcbFailed, 0};
  const Transfer transfer = plan(segment, offset, count);
  FcbView fcb(memory_, segment, offset);

  if (count == 0) {  // sets the file's size to the position
    if (transfer.position > kLargestDosFile) return {kFcbDiskFull, 0};
    if (ftruncate(file->fd, static_cast<off_t>(transfer.position)) != 0)
      return {is_disk_full(errno) ? kFcbDiskFull : kFcbFailed, 0};
    fcb.set_file_size(static_cast<std::uint32_t>(transfer.position));
    write_date_time(fcb, file->fd);
    finish(segment, offset, transfer, 0);
    return {kFcbSuccess, 0};
  }

  std::vector<std::uint8_t> buffer(transfer.bytes());
  for (std::size_t i = 0; i < buffer.size(); ++i)
    buffer[i] = memory_.read_byte(dta_segment_, static_cast<Offset>(dta_offset_ + i));
  std::size_t written = 0;
  int error = 0;
  if (std::exchange(faults_.fail_next_write, false))
    error = EIO;
  else if (transfer.position + buffer.size() > kLargestDosFile)
    error = EFBIG;  // no DOS file grows past 4 GB
  while (error == 0 && written < buffer.size()) {
    const ssize_t n = pwrite(file->fd, buffer.data() + written, buffer.size() - written,
                             static_cast<off_t>(transfer.position + written));
    if (n > 0)
      written += static_cast<std::size_t>(n);
    else if (n == 0)
      error = ENOSPC;
    else if (errno != EINTR)
      error = errno;
  }
  if (written > 0) {
    const std::uint64_t end = transfer.position + written;
    if (end > fcb.file_size()) fcb.set_file_size(static_cast<std::uint32_t>(end));
    write_date_time(fcb, file->fd);
  }
  if (file->created && written > 0) stop_at_step(faults_.stop_at, SaveStep::written);
  const auto records = static_cast<std::uint32_t>(written / transfer.record_size);
  finish(segment, offset, transfer, records);
  std::uint8_t result = transfer.segment_end ? kFcbSegmentEnd : kFcbSuccess;
  if (error != 0) result = is_disk_full(error) ? kFcbDiskFull : kFcbFailed;
  return {result, static_cast<std::uint16_t>(records)};
}

}  // namespace farlim
