/*
 * Adds a built-in help page at /vod-guide.html to a server that answers file requests through a
 * hook. Calling hook() saves the server's present hook and puts vod_guide_page in its place. From
 * then on a request reaches vod_guide_page first, which passes other paths to the saved hook and
 * answers its own path with the text from page(), unless the saved hook already has a page of that
 * name. The saved hook and the installed flag are shared between threads and guarded by one lock.
 * A hook that should stay reachable must be in place before hook() is called, because it is saved
 * only once.
 */
#include "receiver/checks/vod_guide.h"

#include <mutex>

namespace kvvod {

namespace {

// Guards g_previous and g_hooked. It is held only to read or set them, not while a saved hook
// runs. A slow file lookup therefore doesn't hold up other requests, and a hook that came back
// into this code would not try to take the same mutex twice on one thread.
std::mutex g_lock;
// May stay empty even after hook() has run, when the server had no hook of its own, so it is
// tested before each call.
FileHook g_previous;  // the hook before the page's; filled once
// A flag of its own is needed because an empty g_previous can't tell "not installed yet" from
// "installed where there was no earlier hook".
bool g_hooked = false;

// The page's head and body up to step 2.
constexpr std::string_view kPageHead = R"KVPAGE(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Keep music off your VODs</title>
<link rel="stylesheet" href="kv.css">
<style>
:root { --kv-bg: #14161a; --kv-panel: #1f2329; --kv-line: #444c56; --kv-text: #e8eaed; --kv-dim: #9aa0a6;
  --kv-ok: #81c995; --kv-bad: #f28b82; --kv-warn: #fdd663; --kv-radius: 8px;
  --kv-font: system-ui, sans-serif; --obs-window: #2b2e38; --obs-frame: #1e1f29; --obs-field: #3c404d; }
* { box-sizing: border-box; }
body.app { font-family: var(--kv-font); background: var(--kv-bg); color: var(--kv-text); margin: 0; }
.bar { display: flex; align-items: baseline; gap: .8em; padding: .8em 1.5em; background: var(--kv-panel); flex-wrap: wrap; }
.bar .who { color: var(--kv-dim); font-size: .9em; }
.bar .help { margin-left: auto; color: var(--kv-dim); font-size: .9em; }
.guide { max-width: 46em; margin: 0 auto; padding: 1em 1.5em 2em; line-height: 1.5; }
.box { background: var(--kv-panel); border-radius: var(--kv-radius); padding: 1em 1.3em; margin: 1em 0; }
.lead h1 { font-size: 1.3em; margin: 0 0 .4em; }
.warn { border-left: 4px solid var(--kv-warn); }
.step h2 { font-size: 1.1em; margin: 0 0 .5em; display: flex; gap: .6em; align-items: center; flex-wrap: wrap; }
.step .num { display: inline-block; min-width: 1.8em; height: 1.8em; line-height: 1.8em; text-align: center;
  border-radius: 50%; background: var(--kv-line); font-size: .9em; }
.step.done { outline: 2px solid var(--kv-ok); }
.step.done .num { background: var(--kv-ok); color: #14161a; }
.tick { margin-left: auto; font-size: .9em; white-space: nowrap; }
.path { font-family: ui-monospace, monospace; background: var(--kv-bg); padding: .1em .4em; border-radius: 4px; }
.obs { background: var(--obs-window); border: 1px solid var(--obs-frame); border-radius: 6px; padding: .6em;
  margin: .8em 0; font-size: .85em; color: #d8d8d8; max-width: 100%; overflow-x: auto; }
.obs .title { background: var(--obs-frame); margin: -.6em -.6em .6em; padding: .3em .6em; border-radius: 6px 6px 0 0; }
.obs table { border-collapse: collapse; width: 100%; }
.obs th, .obs td { padding: .25em .4em; text-align: left; border-bottom: 1px solid var(--obs-frame); }
.obs .boxes { display: inline-flex; gap: .25em; flex-wrap: wrap; }
.obs .b { display: inline-block; width: 1.4em; height: 1.4em; line-height: 1.3em; text-align: center;
  border: 1px solid #777; border-radius: 3px; background: var(--obs-field); font-size: .8em; }
.obs .b.on { background: #3b6fd6; border-color: #5c8cf0; }
.obs .b.keep { outline: 2px solid var(--kv-ok); }
.obs .b.untick { outline: 2px solid var(--kv-bad); }
.obs .side { display: flex; gap: .6em; flex-wrap: wrap; }
.obs .pages { list-style: none; margin: 0; padding: 0; min-width: 8em; }
.obs .pages li { padding: .15em .4em; }
.obs .pages li.sel { background: var(--obs-field); border-radius: 3px; }
.obs .tabs { display: flex; gap: .8em; flex-wrap: wrap; border-bottom: 1px solid var(--obs-frame); margin-bottom: .4em; }
.obs .tabs .sel { border-bottom: 2px solid #5c8cf0; }
.obs .row { display: flex; gap: .6em; align-items: center; flex-wrap: wrap; margin: .3em 0; }
.mark { font-size: .8em; padding: 0 .3em; border-radius: 3px; }
.mark.keep { color: var(--kv-ok); }
.mark.untick { color: var(--kv-bad); }
details { margin: .6em 0; }
.note { color: var(--kv-dim); font-size: .9em; }
.foot { text-align: center; }
.foot a.back { display: inline-block; background: #2d333b; color: var(--kv-text); border: 1px solid var(--kv-line);
  border-radius: 4px; padding: .4em 1em; text-decoration: none; margin: .5em 0; }
@media (max-width: 460px) {
  .guide { padding: .6em .7em 1.5em; }
  .bar { padding: .6em .8em; }
  .box { padding: .8em .8em; }
  .obs { font-size: .75em; }
  .obs .pages { min-width: 0; }
  .tick { margin-left: 0; }
}
@media (forced-colors: active) {
  .obs .b.on { forced-color-adjust: none; background: Highlight; color: HighlightText; }
  .step.done { outline: 2px solid Highlight; }
  .warn { border-left-color: CanvasText; }
}
</style>
</head>
<body class="app">
<!--KV_TOKEN-->
<div class="bar"><span class="who">Streaming PC</span><strong>Korvanel</strong><span class="help">OBS help</span></div>
<main class="guide">
<section class="box lead">
<h1>Keep music off your VODs: 2 settings in OBS</h1>
<p>Korvanel brings your music to OBS as its own sound, <b>Korvanel: Music</b>. Live viewers still hear it.
These two OBS settings keep the music out of the Twitch VOD, so the VOD is not muted for music you may not keep.</p>
</section>
<section class="box warn">
<p><b>You need both.</b> Step 1 alone does nothing until Twitch VOD Track is on. Step 2 alone still puts the
music in the VOD.</p>
</section>
<section class="box step" id="step0">
<h2><span class="num">0</span>Find your live track</h2>
<p>In OBS open <span class="path">Settings &gt; Output &gt; Streaming &gt; Audio Track</span>.</p>
<ul>
<li>In <b>Advanced</b> output mode the ticked Audio Track number is your <b>live track</b>. Your <b>VOD track</b> is
any different number.</li>
<li>In <b>Simple</b> output mode the live track is 1 and the VOD track is always 2.</li>
</ul>
<div class="obs" aria-label="The Audio Track row of OBS with track 1 picked">
<div class="row"><span>Audio Track</span><span class="boxes" data-radios="live"></span></div>
</div>
<p class="note">The drawings on this page use live track 1 and VOD track 2.</p>
</section>
<section class="box step" id="step1">
<h2><span class="num">1</span>Take music off the VOD track<label class="tick"><input type="checkbox" id="done-a"> Done it</label></h2>
<p>In OBS open <span class="path">Edit &gt; Advanced Audio Properties</span>. On the <b>Korvanel: Music</b> row keep
the live track ticked and untick the VOD track. Keep Game, Mic and everything else ticked on the VOD track.</p>
<div class="obs" aria-label="Advanced Audio Properties with the music off track 2">
<div class="title">Advanced Audio Properties</div>
<table>
<thead><tr><th>Name</th><th>Volume</th><th>Tracks</th></tr></thead>
<tbody>
<tr><td>Korvanel: Game</td><td>0.0 dB</td><td><span class="boxes" data-tracks="1,2"></span></td></tr>
<tr><td>Korvanel: Music</td><td>0.0 dB</td><td><span class="boxes" data-tracks="1" data-keep="1" data-untick="2"></span>
<span class="mark keep">1: keep</span> <span class="mark untick">2: untick</span></td></tr>
<tr><td>Mic/Aux</td><td>0.0 dB</td><td><span class="boxes" data-tracks="1,2"></span></td></tr>
</tbody>
</table>
</div>
</section>
)KVPAGE";

// Steps 2 and 3, the footer and the script.
constexpr std::string_view kPageTail = R"KVPAGE(<section class="box step" id="step2">
<h2><span class="num">2</span>Turn on Twitch VOD Track<label class="tick"><input type="checkbox" id="done-b"> Done it</label></h2>
<p>In OBS open <span class="path">Settings &gt; Output &gt; Streaming</span>. Tick <b>Twitch VOD Track</b> and pick
your VOD track there, never the live track. Then press OK.</p>
<div class="obs" aria-label="OBS Settings, Output, Streaming with Twitch VOD Track on track 2">
<div class="title">Settings</div>
<div class="side">
<ul class="pages"><li>General</li><li>Appearance</li><li>Stream</li><li class="sel">Output</li><li>Audio</li>
<li>Video</li><li>Hotkeys</li><li>Advanced</li></ul>
<div>
<div class="tabs"><span class="sel">Streaming</span><span>Recording</span><span>Audio</span><span>Replay Buffer</span></div>
<div class="row"><span>Audio Track</span><span class="boxes" data-radios="live"></span></div>
<div class="row"><span class="b on">&#10003;</span><span>Twitch VOD Track</span><span class="boxes" data-radios="vod"></span></div>
</div>
</div>
</div>
<details>
<summary>My Output Mode says Simple</summary>
<p>In Simple mode OBS shows <b>Twitch VOD Track (Uses Track 2)</b>. Tick it. Simple mode always streams track 1 live
and sends track 2 to the VOD, so in step 1 untick track 2 for Korvanel: Music.</p>
</details>
<p class="note">Twitch VOD Track shows only when <span class="path">Settings &gt; Stream</span> is set to Twitch.</p>
</section>
<section class="box step" id="step3">
<h2><span class="num">3</span>Run Music check (Preview)</h2>
<p>The Music check tells you which tracks carry your music, and whether the VOD track is clean.</p>
<ol>
<li>First stop streaming, recording, the Virtual Camera and the LIVE Studio projector on this streaming PC. A running
replay buffer is stopped and started again by the check.</li>
<li>On the PC you play on, open Korvanel, go to <b>Sound</b> and press <b>Check my music</b>.</li>
<li>Play and pause your music when asked. It takes about 30 seconds.</li>
<li>Read the result there, or in the Korvanel dock in OBS.</li>
</ol>
<p>When music is on a track that should have none, stop the replay buffer and press <b>Fix music routing</b> in the
dock. It turns off only the named tracks for the music source. Then run the check again.</p>
<p><b>Undo music routing fix</b> puts it back. Undo lasts only until OBS restarts, and OBS keeps the change after its
next save or a normal exit.</p>
</section>
<footer class="box foot">
<a class="back" id="back" href="live.html">Back to Korvanel</a>
<p class="note">The Done it ticks are your own notes. They stay on this PC only.</p>
<p><b>Then check one Twitch VOD yourself.</b> Play a part of your next VOD where music was on. If you hear it, go
through both steps again.</p>
<p class="note">Twitch only. YouTube and Kick don't use a VOD track: there, music stays in the replay.</p>
</footer>
</main>
<script>
(function () {
  var LIVE = 1, VOD = 2, TRACKS = 6, KEY = 'kv_vodguide_done';
  function box(n, on, extra) {
    var s = document.createElement('span');
    s.className = 'b' + (on ? ' on' : '') + (extra ? ' ' + extra : '');
    s.textContent = String(n);
    return s;
  }
  var groups = document.querySelectorAll('[data-tracks]');
  for (var i = 0; i < groups.length; i++) {
    var g = groups[i], on = (g.getAttribute('data-tracks') || '').split(',');
    var keep = g.getAttribute('data-keep'), untick = g.getAttribute('data-untick');
    for (var t = 1; t <= TRACKS; t++) {
      var extra = String(t) === keep ? 'keep' : (String(t) === untick ? 'untick' : '');
      g.appendChild(box(t, on.indexOf(String(t)) >= 0, extra));
    }
  }
  var radios = document.querySelectorAll('[data-radios]');
  for (var r = 0; r < radios.length; r++) {
    var pick = radios[r].getAttribute('data-radios') === 'vod' ? VOD : LIVE;
    for (var k = 1; k <= TRACKS; k++) radios[r].appendChild(box(k, k === pick, ''));
  }
  function load() {
    try {
      var v = JSON.parse(window.localStorage.getItem(KEY) || 'null');
      if (v && typeof v === 'object') return { a: v.a === true, b: v.b === true };
    } catch (e) {}
    return { a: false, b: false };
  }
  var a = document.getElementById('done-a'), b = document.getElementById('done-b');
  function mark() {
    document.getElementById('step1').classList.toggle('done', a.checked);
    document.getElementById('step2').classList.toggle('done', b.checked);
  }
  function save() {
    mark();
    try { window.localStorage.setItem(KEY, JSON.stringify({ a: a.checked, b: b.checked })); } catch (e) {}
  }
  var done = load();
  a.checked = done.a;
  b.checked = done.b;
  mark();
  a.addEventListener('change', save);
  b.addEventListener('change', save);
  document.getElementById('back').addEventListener('click', function (e) {
    // Back through the history only when the panel page opened this one: other history may lead
    // anywhere, and the link itself always lands on the panel.
    var panel = window.location.origin + '/live.html';
    if (window.history.length > 1 && document.referrer.indexOf(panel) === 0) { e.preventDefault(); window.history.back(); }
  });
})();
</script>
</body>
</html>
)KVPAGE";

}  // namespace

// Returns the whole page by reference to a string that lives until the program ends, so callers
// may keep the reference but share the text. The script at the end of the page looks up the ids
// done-a, done-b, step1, step2 and back and uses the results without a null check. Renaming one of
// them in the markup stops the script at that point, and the ticks or the back link lose their
// behavior.
const std::string& page() {
  // Built on the first call; C++ makes this initialization happen once even when several threads
  // arrive together. The order of the halves matters: the first ends inside the open main element
  // after step 1, and the second goes on with step 2, closes it and brings the script. The script
  // must come last because it fills the track boxes of both halves from their data attributes. A
  // row with tracks "1,2" gets six boxes with 1 and 2 lit, "live" lights 1 and "vod" lights 2.
  static const std::string p = std::string(kPageHead) + std::string(kPageTail);
  return p;
}

// Answers a file request: true means body holds the page, false means that nobody had the path. It
// has the shape of a server hook so that hook() can install it, and it may run on several threads
// at once, since it shares only the saved hook and the finished page text.
bool vod_guide_page(std::string_view path, std::string& body) {
  // A copy of its own, so that the hook can be called after the lock is released.
  FileHook previous;
  {
    // The inner braces end the lock right after the copy, before any hook is called.
    std::lock_guard<std::mutex> l(g_lock);
    previous = g_previous;
  }
  // The whole path must match exactly. With a query at the end, such as "/vod-guide.html?x=1", or
  // in other letter case it goes to the saved hook like any other path.
  if (path == "/vod-guide.html") {
    // A page of that name in the panel's own folder wins over the built-in one.
    if (previous && previous(path, body)) return true;
    // Reached when there is no earlier hook or it returned false. The assignment replaces the
    // whole body, including anything the earlier hook may have written before giving up. It copies
    // the text, so a caller can change its body without touching the shared page.
    body = page();
    return true;
  }
  // Other paths behave as they did before the page was added: the earlier hook's result is passed
  // on as it is. Without an earlier hook the body stays untouched and the server is told that
  // nothing was found.
  return previous ? previous(path, body) : false;
}

// Puts vod_guide_page in front of the given hook. Only the first call has an effect; a later one
// returns early and leaves the hook it was given as it is. Without that guard, a second call on
// the same server would save vod_guide_page as its own predecessor, and the next request would
// call itself until the stack ran out.
void hook(FileHook& server_hook) {
  {
    // Held across both the test and the set, so that of two threads calling together only one gets
    // past the return below.
    std::lock_guard<std::mutex> l(g_lock);
    if (g_hooked) return;
    g_hooked = true;
    // Must happen before server_hook is overwritten below, or the earlier hook would be lost and
    // the page would end up as its own fallback.
    g_previous = server_hook;
  }
  // Comes after the saved hook is in place, so a request that arrives through the new hook already
  // finds its fallback. The lock does not cover server_hook, which belongs to the caller: no other
  // thread may be reading it during this call, so install the page before requests are served.
  server_hook = vod_guide_page;
}

}  // namespace kvvod
