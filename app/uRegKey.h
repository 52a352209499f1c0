#pragma once
// The player's settings key under HKEY_CURRENT_USER (read and written with the
// engine's typed registry store).
namespace cuewell::app {
inline constexpr const char* kPlayerRegKey = "Quillworks\\Cartola";
}  // namespace cuewell::app
