#include "receiver/output/brb_link.h"

#include <map>
#include <memory>
#include <mutex>

#include "receiver/output/brb_picture.h"
#include "receiver/output/brbpic_upload.h"
#include "receiver/output/brb_slate.h"

namespace kvoutput {

namespace {

struct SessionRecord {
  BrbpicUpload picture;
  BrbSessionMark mark;
};

std::mutex& records_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::int32_t, std::unique_ptr<SessionRecord>>& records() {
  static std::map<std::int32_t, std::unique_ptr<SessionRecord>> r;
  return r;
}

// The session's record; only its own thread uses it, so it is used outside the map's lock.
SessionRecord& record(std::int32_t conn) {
  std::lock_guard<std::mutex> l(records_mutex());
  auto& slot = records()[conn];
  if (!slot) slot = std::make_unique<SessionRecord>();
  return *slot;
}

bool closing(const kvlink::MessageContext& ctx) { return ctx.link && ctx.link->closed(); }

}  // namespace

std::optional<std::string> brb_link_answer(BrbRuntime& rt, std::string_view kind, const std::string& message,
                                           const kvlink::MessageContext& ctx) {
  if (kind == "brbslate.set") return brbslate_set_message(message, ctx, rt.state(), brb_slate_path());
  if (kind.rfind("brbpic.", 0) == 0)
    return brbpic_message(record(ctx.conn).picture, kind, message, rt.now_ms(), brb_picture_store());
  if (kind == "set_brb_active" || kind.rfind("brb.", 0) == 0) {
    const kvobsimport::Json parsed = kvobsimport::json_try_parse(message);
    return brb_image_message(rt, parsed, false, ctx.encrypted, record(ctx.conn).mark, ctx.conn, ctx.generation,
                             {ctx.kid, closing(ctx)});
  }
  return std::nullopt;
}

std::string brb_poll_answer(BrbRuntime& rt, const std::string& poll, const kvlink::MessageContext& ctx) {
  const kvobsimport::Json parsed = kvobsimport::json_try_parse(poll);
  return brb_image_message(rt, parsed, true, ctx.encrypted, record(ctx.conn).mark, ctx.conn, ctx.generation,
                           {ctx.kid, closing(ctx)});
}

void brb_link_session_end(BrbRuntime& rt, std::int32_t conn) {
  {
    std::lock_guard<std::mutex> l(records_mutex());
    records().erase(conn);
  }
  brb_session_closed(rt, conn);
}

void brb_attach(kvlink::SessionServices& services) {
  auto others = services.handler;
  services.handler = [others](std::string_view kind, const std::string& message,
                              const kvlink::MessageContext& ctx) -> std::optional<std::string> {
    if (auto answer = brb_link_answer(brb_runtime(), kind, message, ctx)) return answer;
    return others ? others(kind, message, ctx) : std::nullopt;
  };
  services.brb_status = [](const std::string& poll, const kvlink::MessageContext& ctx) {
    return brb_poll_answer(brb_runtime(), poll, ctx);
  };
  auto ended = services.on_session_end;
  services.on_session_end = [ended](std::int32_t conn) {
    brb_link_session_end(brb_runtime(), conn);
    if (ended) ended(conn);
  };
}

}  // namespace kvoutput
