/*
 * Builds the stored value names and the message texts for slots and banks, and holds one bank's
 * cart paths. TBankCarts maps slot numbers 1..kSlots onto its array and ignores numbers outside
 * that range. Restore fills the array from the settings store under the names that SlotValueName
 * builds. The message helpers join an error with SlotPlace and a path that PathForMessage may
 * shorten.
 */
#include "player/PlayerSlots.h"

namespace cuewell::player {

namespace cp = cuewell::platform;

std::string SlotValueName(int bank, int slot) { return std::to_string(bank) + "File" + std::to_string(slot); }
std::string DirectoryValueName(int bank) { return std::to_string(bank) + "Directory"; }

std::string FileNamePart(const std::string& path) {
  // Backslash and colon also split, so "C:\carts\a.mp3" gives "a.mp3".
  const size_t cut = path.find_last_of("\\:/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string FolderPart(const std::string& path) {
  const size_t cut = path.rfind('/');
  if (cut == std::string::npos) return {};
  // "/a.mp3" gives "/", and "a.mp3", which has no slash, gives "".
  return cut == 0 ? "/" : path.substr(0, cut);
}

std::string SlotPlace(int bank, int slot) {
  // The bank counts from 0 here: SlotPlace(2, 7) gives "Slot 7, Bank C".
  return "Slot " + std::to_string(slot) + ", Bank " + std::string(1, static_cast<char>('A' + bank));
}

std::string PathForMessage(const std::string& path) {
  // Whole characters only: the cut is made in the shown (UTF-8) form.
  const std::string shown = cp::DisplayFileName(path);
  constexpr size_t kHead = 60, kTail = 120;
  // Shown text of up to 60 + 120 + 20 = 200 bytes is returned whole.
  if (shown.size() <= kHead + kTail + 20) return shown;
  // The head cut moves back and the tail cut moves forward past UTF-8 continuation bytes
  // (10xxxxxx), so neither cut splits a character.
  size_t head = kHead, tail = shown.size() - kTail;
  while (head > 0 && (static_cast<unsigned char>(shown[head]) & 0xC0) == 0x80) --head;
  while (tail < shown.size() && (static_cast<unsigned char>(shown[tail]) & 0xC0) == 0x80) ++tail;
  // The count in the middle is the byte length of the stored path, not of the shown text.
  return shown.substr(0, head) + " \xE2\x80\xA6 (" + std::to_string(path.size()) + " characters) \xE2\x80\xA6 " +
         shown.substr(tail);
}

std::string CartCheckMessage(int bank, int slot, const std::string& path, const cp::FileCheck& check) {
  // Only NotRegular is worded as not an audio file; every other failed state reads as unreadable.
  const std::string what = check.State == cp::FileState::NotRegular ? "This is not a valid Audiofile"
                                                                    : "The file cannot be read";
  return what + ": " + check.Reason() + "\n" + SlotPlace(bank, slot) + ": " + PathForMessage(path);
}

std::string CartLoadMessage(int bank, int slot, const std::string& path, const std::string& error) {
  return error + "\n" + SlotPlace(bank, slot) + ": " + PathForMessage(path);
}

const std::string& TBankCarts::File(int slot) const {
  static const std::string none;
  // The reference returned for an out-of-range slot points to a function-local static empty
  // string.
  return slot >= 1 && slot <= kSlots ? Files[static_cast<size_t>(slot - 1)] : none;
}

void TBankCarts::SetFile(int slot, const std::string& path) {
  // A slot number outside 1..kSlots changes nothing.
  if (slot >= 1 && slot <= kSlots) Files[static_cast<size_t>(slot - 1)] = path;
}

void TBankCarts::Restore(const cp::TSettingsStore& store, int bank) {
  for (int n = 1; n <= kSlots; ++n) {
    // A missing value or one that is not text empties the slot, so each of the sixteen entries is
    // overwritten and nothing from a bank read before remains.
    const cp::RegValue* v = store.Find(SlotValueName(bank, n));
    // Only text counts as a stored file, as a typed read of it would say.
    SetFile(n, v && v->Type == cp::REG_SZ ? std::string(v->Data.begin(), v->Data.end()) : std::string());
  }
}

}  // namespace cuewell::player
