#include "resident/key_replacer.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "platform/terminal/key_encoder.h"
#include "resident/key_translator.h"

namespace farlim {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
std::string_view text_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

KeyReplacer::KeyReplacer(Memory& memory, const TerminalKeys* terminal,
                         std::function<bool()> control_program_in_foreground)
    : memory_(memory),
      terminal_(terminal),
      control_program_in_foreground_(std::move(control_program_in_foreground)),
      decoder_(terminal) {}

void KeyReplacer::typed(std::span<const std::uint8_t> bytes, std::string& to_command,
                        std::string& to_user, std::size_t room) {
  in_foreground_now_.reset();
  served_now_.reset();
  passed_tail_.clear();
  bytes = bytes.subspan(continue_mark(bytes, to_command));
  if (!mark_begun_.empty()) return;  // the whole read went on with the mark
  decoder_.feed(bytes);
  unread_.append(text_of(bytes));
  if (!decoder_.holding_unfinished_sequence()) decoder_.flush();
  take(to_command, to_user, room);
}

void KeyReplacer::go_on(std::string& to_command, std::string& to_user, std::size_t room) {
  take(to_command, to_user, room);
}

void KeyReplacer::rest_not_come(std::string& to_command, std::string& to_user) {
  decoder_.flush_as_typed();
  take(to_command, to_user, kNoLimit);
}

// What the decoder found, in order, until to_command holds `room` bytes.
void KeyReplacer::take(std::string& to_command, std::string& to_user, std::size_t room) {
  while (to_command.size() < room) {
    const std::optional<DecodedInput> input = decoder_.next_input();
    if (!input) break;
    const std::string_view its_bytes = std::string_view(unread_).substr(unread_at_, input->bytes);
    unread_at_ += input->bytes;
    const bool key = input->kind == DecodedInput::Kind::key;
    const bool mark = input->kind == DecodedInput::Kind::paste_start ||
                      input->kind == DecodedInput::Kind::paste_end;
    if (mark) pasting_ = input->kind == DecodedInput::Kind::paste_start;
    // Outside a paste, the record key or the key to define goes to the recorder, a defined key
    // is replaced; nothing is either on a served image.
    if (!pasting_ && !mark && (recorder_ || key) && !standing_aside() &&
        offer(*input, its_bytes, to_command, to_user)) {
      passed_tail_.clear();
      continue;
    }
    to_command.append(its_bytes);
    note_passed(its_bytes);
    // In a paste the keys still go into a recording (outside one, offer() told the recorder).
    if (pasting_ && recorder_ && key && !standing_aside()) recorder_->sent(input->key, to_user);
  }
  unread_.erase(0, unread_at_);
  unread_at_ = 0;
  if (!decoder_.has_input() && !decoder_.holding()) note_mark_begun();
}

bool KeyReplacer::standing_aside() {
  if (!served_) return false;
  if (!served_now_) served_now_ = served_();
  return *served_now_;
}

bool KeyReplacer::control_program_in_foreground() {
  if (!in_foreground_now_) in_foreground_now_ = control_program_in_foreground_();
  return *in_foreground_now_;
}

// The bytes at the start of the read that go on with a mark begun at the end of the last one;
// they pass as typed, and the whole mark switches pasting.
std::size_t KeyReplacer::continue_mark(std::span<const std::uint8_t> bytes,
                                       std::string& to_command) {
  if (mark_begun_.empty()) return 0;
  const std::string_view mark = pasting_ ? kPasteEnd : kPasteStart;
  std::size_t taken = 0;
  while (taken < bytes.size() && mark_begun_.size() < mark.size() &&
         bytes[taken] == static_cast<std::uint8_t>(mark[mark_begun_.size()]))
    mark_begun_ += static_cast<char>(bytes[taken++]);
  to_command.append(text_of(bytes.first(taken)));
  if (mark_begun_.size() == mark.size()) {
    pasting_ = !pasting_;
    mark_begun_.clear();
  } else if (taken < bytes.size()) {
    mark_begun_.clear();  // what followed was no mark
  }
  return taken;
}

// Keeps the last bytes passed as typed, as many as a mark's first part can have.
void KeyReplacer::note_passed(std::string_view bytes) {
  constexpr std::size_t kKept = kPasteStart.size() - 1;
  if (bytes.size() >= kKept) {
    passed_tail_.assign(bytes.substr(bytes.size() - kKept));
    return;
  }
  passed_tail_.append(bytes);
  if (passed_tail_.size() > kKept) passed_tail_.erase(0, passed_tail_.size() - kKept);
}

// Once all that came is out: the last bytes passed as typed may begin the mark that would
// switch pasting.
void KeyReplacer::note_mark_begun() {
  const std::string_view mark = pasting_ ? kPasteEnd : kPasteStart;
  const std::string_view passed = passed_tail_;
  for (std::size_t length = std::min(mark.size() - 1, passed.size()); length > 0; --length)
    if (passed.substr(passed.size() - length) == mark.substr(0, length)) {
      mark_begun_ = mark.substr(0, length);
      return;
    }
}

// Offers a key to the core's rule, and bytes that give no key word to the recorder (the record
// key known by its bytes). True when the input was taken: recorded, or replaced by the
// definition's key words, each as the session's terminal sends it (they are not looked up
// again). A key that passes is told to the recorder here; its bytes are the caller's to pass.
bool KeyReplacer::offer(const DecodedInput& input, std::string_view bytes, std::string& to_command,
                        std::string& to_user) {
  if (input.kind != DecodedInput::Kind::key)
    return recorder_ && recorder_->take_keyless(bytes_of(bytes), to_user);
  words_.clear();
  const auto in_foreground = [this] { return control_program_in_foreground(); };
  switch (take_key_word(memory_, input.key, in_foreground, recorder_, words_, to_user)) {
    case KeyWordTaken::by_recorder:
      return true;
    case KeyWordTaken::replaced:
      for (const KeyWord word : words_) encode_key(word, terminal_, to_command);
      return true;
    case KeyWordTaken::passed:
      return false;
  }
  return false;
}

}  // namespace farlim
