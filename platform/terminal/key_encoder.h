// Key words as the bytes that a terminal sends for them: the decoder's table read backwards, so
// that the keys of a definition reach the program on the terminal as if they had been typed.
#pragma once

#include <string>

#include "platform/platform.h"
#include "platform/terminal/key_table.h"

namespace farlim {

// Appends the bytes of the key: a character as typed (Backspace DEL, Ctrl-Break ETX, a control
// character its byte, a character 80h-FFh its code page 437 glyph in UTF-8); an extended key as the terminal's entry (may be null)
// gives it unmodified, else as xterm sends it. Nothing for a key word that no terminal sends.
// Appending is all it does, so that a definition of thousands of keys is encoded at one key.
void encode_key(KeyWord key, const TerminalKeys* terminal, std::string& out);

}  // namespace farlim
