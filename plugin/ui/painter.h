#pragma once
// The product's drawing pieces in Qt: colours, the UI fonts, round rectangles, the product mark and
// the notice picture the SRT source shows while it waits.
#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QRectF>
#include <QString>

#include <cstdint>
#include <vector>

namespace kvui {

QColor rgb(std::uint32_t value);

// "Segoe UI Variable Text" when the font database has it (looked up once), else "Segoe UI"; the
// display face is then "Segoe UI Variable Display".
QString ui_font_family(bool display);
QFont make_ui_font(int pixel_height, bool semibold, bool display);

// A filled rectangle with round corners (`corner` is the corners' diameter); no outline when
// `outline` is invalid.
void fill_round_rect(QPainter& painter, const QRectF& rect, qreal corner, const QColor& fill,
                     const QColor& outline = QColor());
// The product mark: a dark rounded square, a cyan frame inside it and a cyan square with a dark play
// triangle over its middle.
void draw_logo(QPainter& painter, qreal x, qreal y, qreal size);
// Paints a whole notice picture of width x height picture pixels (sizes are not scaled by DPI).
void draw_notice_picture(QPainter& painter, int width, int height, const QString& title, const QString& subtitle);
// The same into a new picture, BGRA in memory (QImage::Format_ARGB32 on a little-endian CPU), as
// the SRT source's slates take it. Needs a running QGuiApplication for its text.
QImage notice_picture(int width, int height, const QString& title, const QString& subtitle);
// A slate of the SRT source: the notice picture as BGRA bytes with every alpha byte 255, rows top
// down. False (and nothing written) without a running QGuiApplication.
bool slate_picture(const char* title, const char* line, std::vector<std::uint8_t>* bgra);

}  // namespace kvui
