/*
 * Decodes the JPEG carried in the program with libjpeg and builds the frameless, always-on-top
 * info window around it. DecodeJpeg routes libjpeg's fatal errors through setjmp/longjmp into a
 * null-image return instead of an abort. TFrmInfo places the picture, the text labels and two
 * clickable TLinkLabel links inside a raised panel, and its Close button hides it. ShowInfoAtStart
 * creates the window, centres it, and paints it at once, before start-up work keeps the event loop
 * busy.
 */
#include "app/uInfo.h"

#include <jpeglib.h>

#include <QApplication>
#include <QDesktopServices>
#include <QFont>
#include <QFrame>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QUrl>
#include <csetjmp>
#include <cstdio>

namespace cuewell::app {

namespace {

// libjpeg reports a fatal error through error_exit, which must not return:
// it jumps back to DecodeJpeg. Everything DecodeJpeg keeps across the jump
// lives behind this record, so no C++ object is skipped or left indeterminate.
struct JpegState {
  // JpegErrorExit casts the address of error back to the record, so error has to stay the first
  // member.
  jpeg_error_mgr error{};
  std::jmp_buf jump{};
  jpeg_decompress_struct info{};
  QImage image;
};

[[noreturn]] void JpegErrorExit(j_common_ptr cinfo) {
  auto* state = reinterpret_cast<JpegState*>(cinfo->err);
  // Returns into DecodeJpeg's setjmp with 1, which takes the cleanup branch.
  std::longjmp(state->jump, 1);
}

// Installed as emit_message, so libjpeg's warnings and trace messages are dropped.
void JpegSilent(j_common_ptr, int) {}

}  // namespace

QImage DecodeJpeg(const unsigned char* data, std::size_t size) {
  // Empty input returns a null image without touching libjpeg.
  if (!data || size == 0) return {};
  auto state = std::make_unique<JpegState>();
  JpegState* s = state.get();
  s->info.err = jpeg_std_error(&s->error);
  s->error.error_exit = JpegErrorExit;
  s->error.emit_message = JpegSilent;
  // Armed before jpeg_create_decompress, so a failure in any libjpeg call below lands here. The
  // state is still freed by the unique_ptr when the function returns.
  if (setjmp(s->jump)) {
    jpeg_destroy_decompress(&s->info);
    return {};
  }
  jpeg_create_decompress(&s->info);
  jpeg_mem_src(&s->info, data, static_cast<unsigned long>(size));
  jpeg_read_header(&s->info, TRUE);
  // Asks for three bytes per pixel, the layout of QImage::Format_RGB888.
  s->info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&s->info);
  const int width = static_cast<int>(s->info.output_width);
  const int height = static_cast<int>(s->info.output_height);
  // Rejects the image before any pixel memory is taken; the 8192 cap bounds the buffer at 8192 *
  // 8192 * 3 = 201,326,592 bytes.
  if (s->info.output_components != 3 || width <= 0 || height <= 0 || width > 8192 ||
      height > 8192) {
    jpeg_destroy_decompress(&s->info);
    return {};
  }
  s->image = QImage(width, height, QImage::Format_RGB888);
  while (s->info.output_scanline < s->info.output_height) {
    // Writes each decoded row straight into the image. scanLine gives the start of every row, so
    // QImage's 4-byte row padding does no harm: a 227-pixel row uses 681 of its 684 bytes.
    JSAMPROW row = s->image.scanLine(static_cast<int>(s->info.output_scanline));
    jpeg_read_scanlines(&s->info, &row, 1);
  }
  jpeg_finish_decompress(&s->info);
  jpeg_destroy_decompress(&s->info);
  // Moved out of the heap record, which is freed on return.
  return std::move(s->image);
}

namespace {

// Like the hotkey editor's helper, but with an optional object name and no bold option.
QLabel* MakeLabel(QWidget* parent, const QString& text, int x, int y, const char* name = nullptr) {
  auto* label = new QLabel(text, parent);
  if (name) label->setObjectName(name);
  label->adjustSize();
  label->move(x, y);
  return label;
}

// A label that opens its address with the desktop's default handler when
// clicked (or activated with Enter / Space while it has the focus).
class TLinkLabel : public QLabel {
 public:
  TLinkLabel(const QString& text, QUrl url, QWidget* parent) : QLabel(text, parent), m_url(std::move(url)) {
    setCursor(Qt::PointingHandCursor);
    // Strong focus lets Tab reach the link, so it can be opened from the keyboard.
    setFocusPolicy(Qt::StrongFocus);
    setToolTip(m_url.toString());
    QFont f = font();
    f.setUnderline(true);
    setFont(f);
  }
  const QUrl& Url() const { return m_url; }

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override {
    // Opens only when the release is still inside the label, so pressing and dragging off cancels.
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) Open();
    QLabel::mouseReleaseEvent(e);
  }
  void keyPressEvent(QKeyEvent* e) override {
    // Enter and Space are consumed; other keys go to QLabel.
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter || e->key() == Qt::Key_Space) {
      Open();
      return;
    }
    QLabel::keyPressEvent(e);
  }

 private:
  void Open() { QDesktopServices::openUrl(m_url); }
  QUrl m_url;
};

QLabel* MakeLink(QWidget* parent, const QString& text, const QUrl& url, int x, int y,
                 const char* name) {
  auto* label = new TLinkLabel(text, url, parent);
  label->setObjectName(name);
  label->adjustSize();
  label->move(x, y);
  return label;
}

}  // namespace

TFrmInfo::TFrmInfo(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
  setObjectName("FrmInfo");
  setWindowTitle("Programm Info");
  setFixedSize(545, 333);

  auto* frame = new QFrame(this);
  frame->setObjectName("Panel1");
  frame->setFrameStyle(QFrame::Panel | QFrame::Raised);
  frame->setLineWidth(2);
  frame->setGeometry(4, 4, 535, 322);

  Image1 = new QLabel(frame);
  Image1->setObjectName("Image1");
  const QImage picture = DecodeJpeg(kInfoPictureJpeg, kInfoPictureJpegSize);
  Image1->setPixmap(QPixmap::fromImage(picture));
  // Coordinates carry "- 4" because they are relative to the panel at 4, 4. When decoding fails,
  // the empty label keeps the picture's 227 x 142 place so the layout stays the same.
  Image1->setGeometry(25 - 4, 12 - 4, picture.isNull() ? 227 : picture.width(),
                      picture.isNull() ? 142 : picture.height());

  ProductName = MakeLabel(frame, "Cuewell", 285 - 4, 21 - 4, "ProductName");
  QFont bold = ProductName->font();
  bold.setBold(true);
  // Bold type at 1.6 times the default size, then resized to fit it.
  bold.setPointSizeF(bold.pointSizeF() * 1.6);
  ProductName->setFont(bold);
  ProductName->adjustSize();

  const int x = 285 - 4;
  MakeLabel(frame, QStringLiteral("Version %1").arg(QStringLiteral(CUEWELL_VERSION)), x, 58);
  MakeLabel(frame, "Cart player for live radio and stage", x, 80);
  MakeLabel(frame, "Sixteen slots, four banks, one key each.", x, 98);
  MakeLabel(frame, "Made by the Cuewell developers", x, 130);
  MakeLabel(frame, "Free software for Linux desktops", x, 148);
  MakeLabel(frame, "Web:", x, 186);
  WebLabel = MakeLink(frame, kWebAddress, QUrl(kWebAddress), x + 48, 186, "WebLabel");
  MakeLabel(frame, "E-mail:", x, 208);
  // The mailto: scheme makes the desktop open a mail program instead of a browser.
  MailLabel = MakeLink(frame, kMailAddress, QUrl(QStringLiteral("mailto:") + kMailAddress),
                       x + 48, 208, "MailLabel");

  auto* line = new QFrame(frame);
  line->setObjectName("Bevel1");
  line->setFrameStyle(QFrame::VLine | QFrame::Sunken);
  line->setGeometry(28 - 4, 168 - 4, 2, 139);
  MakeLabel(frame, "Plays WAVE, MPEG layer 2/3", 40 - 4, 172 - 4);
  MakeLabel(frame, "and Antex MPEG files.", 40 - 4, 190 - 4);
  MakeLabel(frame, "Hotkeys fire the slots;", 40 - 4, 212 - 4);
  MakeLabel(frame, "Esc stops the output.", 40 - 4, 230 - 4);

  // Parented to the window, not the panel, so it is raised to stay above the panel that covers the
  // same area.
  Button1 = new QPushButton("Close", this);
  Button1->setObjectName("Button1");
  Button1->setGeometry(56, 256, 75, 25);
  Button1->raise();
  connect(Button1, &QPushButton::clicked, this, &QWidget::hide);
}

std::unique_ptr<TFrmInfo> ShowInfoAtStart() {
  auto info = std::make_unique<TFrmInfo>();
  // Centred on the primary screen, since no other window exists yet to place it by.
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    info->move(screen->availableGeometry().center() - info->rect().center());
  }
  info->show();
  // Painted now: the start-up work that follows keeps the loop busy.
  info->repaint();
  // Handles pending window-system events so the window actually appears; clicks and keys wait
  // until the normal event loop runs.
  QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  return info;
}

}  // namespace cuewell::app
