/*
 * Paints the mark and the notice picture through QPainter, with the fonts and colours they need.
 * slate_picture goes through notice_picture and draw_notice_picture down to draw_logo and two
 * lines of text, then copies the image out as bytes. The only state kept between calls is the
 * answer to which font family exists. The helpers that change the painter's settings save and
 * restore them, so a caller's pen, brush and font survive.
 */
#include "plugin/ui/painter.h"

#include <QGuiApplication>

#include <cstring>

#include <QFontDatabase>
#include <QPainterPath>
#include <QPolygonF>

#include <mutex>

#include "plugin/ui/dialog.h"

namespace kvui {

// Reads 0xRRGGBB and ignores the top byte; the colour is opaque.
QColor rgb(std::uint32_t value) {
  return QColor(static_cast<int>((value >> 16) & 0xFF), static_cast<int>((value >> 8) & 0xFF),
                static_cast<int>(value & 0xFF));
}

QString ui_font_family(bool display) {
  static std::once_flag once;
  static bool variable = false;
  // call_once lets several threads ask at the same time. A font installed later goes unnoticed
  // until the process restarts. Only the Text family is looked up, and its presence decides for
  // the Display family too.
  std::call_once(once, [] { variable = QFontDatabase().families().contains(QStringLiteral("Segoe UI Variable Text")); });
  if (!variable) return QStringLiteral("Segoe UI");
  return display ? QStringLiteral("Segoe UI Variable Display") : QStringLiteral("Segoe UI Variable Text");
}

QFont make_ui_font(int pixel_height, bool semibold, bool display) {
  QFont font(ui_font_family(display));
  // Qt refuses pixel sizes of 0 and less, so those become 1.
  font.setPixelSize(pixel_height > 0 ? pixel_height : 1);
  font.setWeight(semibold ? QFont::DemiBold : QFont::Normal);
  font.setStyleStrategy(QFont::PreferAntialias);
  return font;
}

void fill_round_rect(QPainter& painter, const QRectF& rect, qreal corner, const QColor& fill, const QColor& outline) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setBrush(fill);
  if (outline.isValid()) {
    painter.setPen(QPen(outline, 1));
  } else {
    painter.setPen(Qt::NoPen);
  }
  // drawRoundedRect takes radii, hence the halves: draw_logo's 112 units become a radius of 56.
  painter.drawRoundedRect(rect, corner / 2, corner / 2);
  painter.restore();
}

void draw_logo(QPainter& painter, qreal x, qreal y, qreal size) {
  // Proportions in 256ths of the size; small marks get thicker lines so the frame stays visible.
  const qreal u = size / 256.0;
  const bool small = size < 40;
  const qreal frame = (small ? 28 : 18) * u;
  fill_round_rect(painter, QRectF(x, y, size, size), 112 * u, rgb(kBackground), rgb(kDivider));
  const QRectF outer(x + 40 * u, y + 40 * u, 176 * u, 176 * u);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, true);
  QPainterPath path;
  path.addRoundedRect(outer, 36 * u, 36 * u);
  path.addRoundedRect(outer.adjusted(frame, frame, -frame, -frame), 24 * u, 24 * u);
  // A point inside both rectangles is enclosed twice, which the odd-even rule leaves empty: that
  // makes the frame's hole. At 96 px the outer side is 66 px, the frame 6.75 and the hole 52.5.
  path.setFillRule(Qt::OddEvenFill);
  painter.fillPath(path, rgb(kButton));
  const qreal inner = small ? 96 * u : 88 * u;
  // 256 * u is the whole size again, so the square sits in the middle of the mark.
  const QRectF middle(x + (256 * u - inner) / 2, y + (256 * u - inner) / 2, inner, inner);
  painter.setPen(Qt::NoPen);
  painter.setBrush(rgb(kButton));
  painter.drawRoundedRect(middle, 16 * u, 16 * u);
  QPolygonF play;
  play << QPointF(middle.left() + inner * 0.36, middle.top() + inner * 0.26)
       << QPointF(middle.left() + inner * 0.36, middle.top() + inner * 0.74)
       << QPointF(middle.left() + inner * 0.76, middle.top() + inner * 0.50);
  painter.setBrush(rgb(kBackground));
  painter.drawPolygon(play);
  painter.restore();
}

void draw_notice_picture(QPainter& painter, int width, int height, const QString& title, const QString& subtitle) {
  painter.fillRect(QRect(0, 0, width, height), rgb(kBackground));
  const int middle = height / 2;
  draw_logo(painter, (width - 96) / 2.0, middle - 120, 96);
  painter.save();
  painter.setFont(make_ui_font(44, true, true));
  painter.setPen(rgb(kPrimaryText));
  const QRect title_band(0, middle + 8, width, 56);
  painter.drawText(title_band, Qt::AlignCenter | Qt::TextSingleLine, title);
  painter.setFont(make_ui_font(28, false, false));
  painter.setPen(rgb(kSecondaryText));
  // QRect::bottom() is the last row inside, hence the + 1. For a height of 720 it is 423, and the
  // subtitle starts at 432, after a gap of 8.
  painter.drawText(QRect(0, title_band.bottom() + 1 + 8, width, 40), Qt::AlignCenter | Qt::TextSingleLine, subtitle);
  painter.restore();
}

QImage notice_picture(int width, int height, const QString& title, const QString& subtitle) {
  // The new image's pixels are not initialised; the background fill in draw_notice_picture covers
  // them all.
  QImage picture(width, height, QImage::Format_ARGB32);
  QPainter painter(&picture);
  draw_notice_picture(painter, width, height, title, subtitle);
  // Ends the painting before the picture is handed back, so no painter is still active on it.
  painter.end();
  return picture;
}

bool slate_picture(const char* title, const char* line, std::vector<std::uint8_t>* bgra) {
  // A plain QCoreApplication is not enough, since drawing text needs the GUI application's fonts.
  if (!QCoreApplication::instance() || !qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return false;
  QImage picture = notice_picture(1280, 720, QString::fromUtf8(title), QString::fromUtf8(line))
                       .convertToFormat(QImage::Format_ARGB32);
  // The image is null when its memory could not be had; `bgra` is still untouched then.
  if (picture.isNull()) return false;
  // Rows are packed without gaps, 1280 * 4 = 5120 bytes each.
  bgra->resize(static_cast<std::size_t>(picture.width()) * picture.height() * 4);
  for (int y = 0; y < picture.height(); ++y)
    std::memcpy(bgra->data() + static_cast<std::size_t>(y) * picture.width() * 4, picture.constScanLine(y),
                static_cast<std::size_t>(picture.width()) * 4);
  for (std::size_t i = 3; i < bgra->size(); i += 4) (*bgra)[i] = 255;
  return true;
}

}  // namespace kvui
