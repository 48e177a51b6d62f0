// The panel's script: every API call carries the page's token; the page polls the receiver's state
// once a second and draws it. Every text from the receiver goes in as text (textContent), never as
// markup: PC names, scene names and reasons come from other programs.
(function () {
  'use strict';
  const token = window.KV_TOKEN || '';

  function kvApi(method, path, body) {
    const init = { method: method, headers: { 'X-KV-Token': token }, cache: 'no-store' };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = typeof body === 'string' ? body : JSON.stringify(body);
    }
    return fetch(path, init).then(function (r) {
      return r.text().then(function (text) {
        let json = null;
        try { json = JSON.parse(text); } catch (e) { json = null; }
        return { status: r.status, json: json };
      });
    });
  }
  window.kvApi = kvApi;

  function $(id) { return document.getElementById(id); }
  function setText(id, text) {
    const e = $(id);
    if (e && e.textContent !== text) e.textContent = text;
  }
  function say(text, ok) {
    const m = $('kv-msg');
    if (!m) return;
    m.textContent = text;
    m.className = 'kv-msg ' + (ok ? 'ok' : 'bad');
  }

  // One action: the server's own error text when it refuses, else the given success text.
  function act(method, path, body, done) {
    return kvApi(method, path, body).then(function (r) {
      if (r.status !== 200 || !r.json || r.json.error) {
        say((r.json && r.json.error) ? r.json.error : 'The receiver refused (' + r.status + ').', false);
      } else if (done) {
        say(done, true);
      }
      poll();
      return r;
    }, function () { say('The receiver does not answer. Is Korvanel running?', false); });
  }

  const link = $('kv-link');
  function connected(reached) {
    if (link) {
      link.textContent = reached ? 'connected' : 'not connected: start Korvanel again';
      link.className = 'kv-state ' + (reached ? 'ok' : 'bad');
    }
    document.title = 'Korvanel panel - ' + (reached ? 'connected' : 'not connected');
  }

  let peerKey = '';
  function drawPeers(peers) {
    const key = JSON.stringify(peers);
    if (key === peerKey) return;
    peerKey = key;
    const list = $('peers');
    if (!list) return;
    list.textContent = '';
    peers.forEach(function (p) {
      const li = document.createElement('li');
      li.className = 'peer';
      const name = document.createElement('span');
      name.className = 'peer-name';
      name.textContent = p.name + (p.active ? ' (active)' : '');
      li.appendChild(name);
      if (!p.active) {
        const make = document.createElement('button');
        make.textContent = 'Make active';
        make.className = 'peer-make';
        make.addEventListener('click', function () { act('POST', '/api/active', { name: p.name }, p.name + ' is now the active gaming PC.'); });
        li.appendChild(make);
      }
      const forget = document.createElement('button');
      forget.textContent = 'Forget';
      forget.className = 'peer-forget';
      forget.addEventListener('click', function () { act('POST', '/api/forget', { name: p.name }, p.name + ' is forgotten.'); });
      li.appendChild(forget);
      list.appendChild(li);
    });
    setText('peers-none', peers.length ? '' : 'No gaming PC is paired yet.');
  }

  let platsKey = '';
  function drawPlats(plats) {
    const key = JSON.stringify(plats);
    if (key === platsKey) return;
    platsKey = key;
    const list = $('plats');
    if (!list) return;
    list.textContent = '';
    plats.forEach(function (p) {
      const li = document.createElement('li');
      li.className = 'plat';
      li.textContent = p.name + ': ' + (p.err ? 'has a problem (see OBS)' : p.live ? 'live' : 'not live');
      list.appendChild(li);
    });
    setText('plats-none', plats.length ? '' : 'OBS reports no streaming platforms.');
  }

  const netNames = { tailscale: 'Tailscale', lan: 'your home network', public: 'a public network', none: 'this PC only' };
  function draw(s) {
    const open = s.pairing && s.pairing.open;
    setText('pair-code', open ? s.pairing.code : (s.paired ? 'Paired' : 'No code'));
    setText('pair-note', open ? 'The code is valid for 10 minutes.' : 'Press New code to pair another gaming PC.');
    drawPeers(s.peers || []);
    setText('feed', s.feed + (s.feed === 'receiving' ? ' ' + s.via : ''));
    setText('feed-pic', s.feed === 'receiving' ? s.w + '×' + s.h + ' at ' + s.fps + ' fps, ' + s.kbps + ' kbps' : '');
    setText('feed-link', s.link);
    const obs = s.live === 'yes' ? 'live for ' + s.live_s + ' s' : s.live === 'no' ? 'running, not live' : 'unknown: ' + s.live_why;
    setText('obs', obs + (s.obs && s.obs.recording ? ', recording' : ''));
    setText('obs-scene', s.obs ? s.obs.scene : '');
    setText('net-addr', s.pair_address + ' (' + (netNames[s.pair_net] || s.pair_net) + ')');
    setText('net-name', s.net_name + (s.net_busy ? ' (restarting on the new choice)' : ''));
    setText('net-fw', s.fw);
    drawPlats(s.plats || []);
    const c = s.capture || {};
    let rec = c.enabled ? '' : 'Recording is not available in this receiver. ';
    if (c.unavailable_why) rec += c.unavailable_why + ' ';
    rec += c.recording ? 'Recording. ' : 'Not recording. ';
    rec += c.replay_minutes ? 'Replay buffer ' + c.replay_minutes + ' min (' + c.available_seconds + ' s kept).' : 'Replay buffer off.';
    setText('rec-state', rec);
    setText('rec-file', c.clip_error || c.record_error || (c.clip_file ? 'Last clip: ' + c.clip_file : ''));
    const follow = $('rec-obs');
    if (follow && document.activeElement !== follow) follow.checked = !!c.follow_obs;
    const auto = $('autostart');
    if (auto) {
      if (document.activeElement !== auto) auto.checked = !!s.autostart;
      auto.disabled = !s.autostart_available;
    }
  }

  let polling = false;
  function poll() {
    if (polling) return;
    polling = true;
    kvApi('GET', '/api/state').then(function (r) {
      polling = false;
      // A refused token is the only 403 the router never gives.
      connected(!(r.status === 403 && r.json && r.json.error === 'token'));
      if (r.status === 200 && r.json) draw(r.json);
    }, function () {
      polling = false;
      if (link) {
        link.textContent = 'not connected: is Korvanel running?';
        link.className = 'kv-state bad';
      }
      document.title = 'Korvanel panel - not connected';
    });
  }

  function on(id, handler) {
    const e = $(id);
    if (e) e.addEventListener(e.tagName === 'INPUT' ? 'change' : 'click', handler);
  }
  function value(id) { const e = $(id); return e ? String(parseInt(e.value, 10) || 0) : '0'; }

  on('btn-new-code', function () { act('POST', '/api/pair', {}, 'A new code is shown.'); });
  on('btn-net-use', function () { act('POST', '/api/network', { pref: $('net-pref').value }, 'The receiver restarts on the chosen network.'); });
  on('btn-net-check', function () { act('POST', '/api/netcheck', {}, 'Checking the network now.'); });
  on('btn-net-settings', function () { act('POST', '/api/netsettings', {}, 'Network settings are open.'); });
  on('btn-replay-on', function () { act('POST', '/api/capture/replay', value('replay-min'), 'The replay buffer is on.'); });
  on('btn-replay-off', function () { act('POST', '/api/capture/replay', '0', 'The replay buffer is off.'); });
  on('btn-clip-mkv', function () { act('POST', '/api/capture/clip', value('clip-s'), 'Saving the clip as MKV.'); });
  on('btn-clip-mp4', function () { act('POST', '/api/capture/clip/mp4', value('clip-s'), 'Saving the clip as MP4.'); });
  on('btn-rec-start', function () { act('POST', '/api/capture/record/start', value('rec-min'), 'Recording.'); });
  on('btn-rec-stop', function () { act('POST', '/api/capture/record/stop', '', 'Recording stopped.'); });
  on('rec-obs', function () { act('POST', '/api/capture/follow', $('rec-obs').checked ? '1' : '0', 'Saved.'); });
  on('autostart', function () { act('POST', '/api/autostart', { on: $('autostart').checked ? 1 : 0 }, 'Saved.'); });

  // The first visit opens the pairing window unless a PC is paired or a code was shown before.
  kvApi('POST', '/api/pair', { initial: 1 }).then(poll, poll);
  setInterval(poll, 1000);
})();
