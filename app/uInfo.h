#pragma once
// The info window: on screen while the player starts, and from "About" /
// "Info". Its picture is a JPEG carried inside the program, decoded with
// libjpeg. Main thread.
#include <QImage>
#include <QWidget>
#include <cstddef>
#include <cstdint>
#include <memory>

class QLabel;
class QPushButton;

namespace cuewell::app {

// The info picture's JPEG bytes (generated from app/images/info.jpg).
extern const unsigned char kInfoPictureJpeg[];
extern const std::size_t kInfoPictureJpegSize;

// Decodes a JPEG with libjpeg into an RGB image; a null image when the data
// is not a JPEG libjpeg can read (never aborts the program).
QImage DecodeJpeg(const unsigned char* data, std::size_t size);

class TFrmInfo : public QWidget {
  Q_OBJECT
 public:
  explicit TFrmInfo(QWidget* parent = nullptr);

  // The maker's details and contacts shown on the window.
  static constexpr const char* kWebAddress = "https://cuewell.example.org";
  static constexpr const char* kMailAddress = "studio@cuewell.example.org";

  QLabel* Image1 = nullptr;
  QLabel* ProductName = nullptr;
  QLabel* WebLabel = nullptr;
  QLabel* MailLabel = nullptr;
  QPushButton* Button1 = nullptr;  // "Close"
};

// Start-up, step 2: creates the info window, shows it centred and paints it
// at once, before any other window exists. The caller keeps it for the run.
std::unique_ptr<TFrmInfo> ShowInfoAtStart();

}  // namespace cuewell::app
