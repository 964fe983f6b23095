// DOS's FCB file services (interrupt 21h functions 0Fh, 10h, 16h, 1Ah, 27h, 28h) on host files.
// The FCB lives in the machine's memory and is read and written there field by field; the host
// file behind an open FCB is kept in a table keyed by the FCB's address.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "platform/dos/drives.h"
#include "platform/host_files/host_files.h"
#include "platform/pc/fcb_view.h"
#include "platform/platform.h"

namespace farlim {

// The host file name an FCB names: name and extension without their padding blanks, joined by
// a dot when there is an extension. None when the FCB names no file or one that would be no
// plain entry of its drive's directory (wildcards, '/', control characters, bytes of 80h and
// up, "." and "..").
std::optional<std::string> fcb_host_name(const Memory& memory, Segment segment, Offset offset);

// Switches for failures that real means cannot cause on demand. Each "next" switch acts once.
struct FcbFaults {
  bool fail_next_read = false;   // the next block read fails as on a bad sector
  bool short_next_read = false;  // the next block read gets one byte less, as if the file ended
  bool fail_next_write = false;  // the next block write fails as on a bad sector
  bool fail_next_close = false;  // the next close fails; a created file is not put in place
  // The next create over a file cannot give the new file the old one's mode (fchmod fails).
  bool fail_next_mode_change = false;
  // Created files get a named temporary file, as on a file system without O_TMPFILE.
  bool named_temporaries = false;
  // Raised once while the next close puts a created file in place, as if it came just then.
  int signal_while_placing = 0;
  // The process stops itself (SIGSTOP) each time a save reaches this step.
  SaveStep stop_at = SaveStep::none;
};

class FcbFiles {
 public:
  FcbFiles(Memory& memory, DriveMap drives);
  ~FcbFiles();  // discards everything, as discard_all does
  FcbFiles(const FcbFiles&) = delete;
  FcbFiles& operator=(const FcbFiles&) = delete;

  std::uint8_t open_file(Segment fcb_segment, Offset fcb_offset);    // 0Fh
  std::uint8_t create_file(Segment fcb_segment, Offset fcb_offset);  // 16h
  std::uint8_t close_file(Segment fcb_segment, Offset fcb_offset);   // 10h
  void set_disk_transfer_address(Segment segment, Offset offset);    // 1Ah
  BlockAnswer random_block_read(Segment fcb_segment, Offset fcb_offset,
                                std::uint16_t count);  // 27h
  BlockAnswer random_block_write(Segment fcb_segment, Offset fcb_offset,
                                 std::uint16_t count);  // 28h

  // Closes every host file; a created file that was never closed is removed, so the file it
  // would have replaced stays as it was. Call it on every way out of the run.
  void discard_all();

  FcbFaults& faults() { return faults_; }
  const DriveMap& drives() const { return drives_; }

 private:
  struct HostFile {
    int fd = -1;
    bool created = false;             // put in place under final_name at close
    std::filesystem::path directory;  // the drive's, or that of the file a link leads to
    std::string final_name;
    std::string temporary_name;  // empty while a created file has no name yet (O_TMPFILE)
  };
  struct Transfer;

  static std::uint32_t key(Segment segment, Offset offset) {
    return static_cast<std::uint32_t>(segment) * 16u + offset;
  }
  std::optional<HostFile> open_existing(Segment segment, Offset offset, bool writable) const;
  HostFile* host_file(Segment segment, Offset offset);
  void forget(Segment segment, Offset offset);
  static void discard(HostFile& file);
  static bool put_in_place(HostFile& file, int signal_while_placing, SaveStep stop_at);
  Transfer plan(Segment segment, Offset offset, std::uint16_t count);
  void finish(Segment segment, Offset offset, const Transfer& transfer, std::uint32_t records);

  Memory& memory_;
  DriveMap drives_;
  FcbFaults faults_;
  Segment dta_segment_ = 0;
  Offset dta_offset_ = 0x80;
  std::map<std::uint32_t, HostFile> open_;
};

}  // namespace farlim
