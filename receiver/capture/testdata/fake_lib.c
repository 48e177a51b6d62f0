/* A shared library that exports nothing FFmpeg would. */
int kv_fake_ffmpeg_marker(void) { return 1; }
