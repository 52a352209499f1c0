#pragma once
// The player's rules for slots and banks that need no window: the stored
// names of a bank's values, the carts a bank holds, and the words with which
// a cart that cannot be played is reported. Main thread.
#include <array>
#include <string>

#include "platform/FileCheck.h"
#include "platform/SettingsStore.h"

namespace cuewell::player {

inline constexpr int kSlots = 16;
inline constexpr int kBanks = 4;

// The registry value names of the slot files and start directory of a bank:
// "2File7", "3Directory".
std::string SlotValueName(int bank, int slot);
std::string DirectoryValueName(int bank);
// The file-name part of a stored path: the text after the last "\", ":" or "/".
std::string FileNamePart(const std::string& path);
// The folder of a path (the text before its last "/"), "/" for a file at the
// root, "" for a bare name.
std::string FolderPart(const std::string& path);

// "Slot 7, Bank C".
std::string SlotPlace(int bank, int slot);
// A path for a message: shown as DisplayFileName does, and a very long one
// cut in its middle, so the box stays readable and still names the file.
std::string PathForMessage(const std::string& path);
// The message for a cart whose file did not pass the check: "The file cannot
// be read: No such file or directory" (or "This is not a valid Audiofile: it
// is a named pipe, not a file"), then the slot and the file on a line of its
// own.
std::string CartCheckMessage(int bank, int slot, const std::string& path, const cuewell::platform::FileCheck& check);
// An error that loading the cart raised (its text unchanged), then the slot
// and the file.
std::string CartLoadMessage(int bank, int slot, const std::string& path, const std::string& error);

// The carts of one bank: exactly what the stored b·File·n values hold, ""
// for a slot without one. A slot plays what its entry holds and nothing else.
struct TBankCarts {
  std::array<std::string, kSlots> Files;
  // The file of slot n (1..16); "" outside.
  const std::string& File(int slot) const;
  void SetFile(int slot, const std::string& path);
  // Reads bank b's sixteen values from the store.
  void Restore(const cuewell::platform::TSettingsStore& store, int bank);
};

}  // namespace cuewell::player
