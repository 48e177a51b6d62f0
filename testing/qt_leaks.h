#pragma once
// For test programs with a QApplication on Qt's offscreen platform: that platform never frees its
// screen (QOffscreenScreen and what hangs off it), which the leak checker of the sanitizer build
// would report at every exit. Include in exactly one file of the program.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libqoffscreen.so\n"
         "leak:QScreen::QScreen\n"
         "leak:QPlatformScreen::QPlatformScreen\n"
         "leak:QWindowSystemInterface::handleScreenAdded\n"
         "leak:QtSharedPointer::ExternalRefCountData::getAndRef\n"
         "leak:QObject::QObject\n";
}
