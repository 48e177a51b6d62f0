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

  // One request whose answer text the page shows: the server's "text" when it did it, else its error.
  function ask(method, path, body, then) {
    return kvApi(method, path, body).then(function (r) {
      if (r.status !== 200 || !r.json || r.json.error) {
        say((r.json && r.json.error) ? r.json.error : 'The receiver refused (' + r.status + ').', false);
      } else {
        if (r.json.text) say(r.json.text, true);
        if (then) then(r.json);
      }
      poll();
      return r;
    }, function () { say('The receiver does not answer. Is Korvanel running?', false); });
  }

  // Hold for a second to arm, then press again within 5 s to confirm; a short press does nothing.
  function holdToConfirm(id, confirmText, run) {
    const b = $(id);
    if (!b) return;
    const idle = b.textContent;
    // The release of the press that armed it is a click of its own: that one does not confirm.
    let timer = null, armed = false, disarm = null, armingPress = false;
    function reset() {
      armed = false;
      b.textContent = idle;
      b.classList.remove('armed');
    }
    b.addEventListener('pointerdown', function () {
      armingPress = false;
      if (armed) return;
      timer = setTimeout(function () {
        timer = null;
        armed = true;
        armingPress = true;
        b.textContent = confirmText;
        b.classList.add('armed');
        disarm = setTimeout(reset, 5000);
      }, 1000);
    });
    function cancel() { if (timer) { clearTimeout(timer); timer = null; } }
    b.addEventListener('pointerup', cancel);
    b.addEventListener('pointerleave', cancel);
    b.addEventListener('click', function () {
      if (armingPress) { armingPress = false; return; }
      if (!armed) return;
      clearTimeout(disarm);
      reset();
      run();
    });
  }

  let lastState = null;
  // What OBS shows now, as the server published it: the go live is bound to that program scene.
  function goLiveBody() {
    const o = lastState && lastState.obs;
    if (!o || !o.prog_bind || !o.prog) return { kind: 'go_live', confirm: 'go-live', unbound: 1 };
    const kind = o.dorezo_vis ? 'game' : o.card_vis ? 'card' : o.console_vis ? 'console' : 'local';
    return { kind: 'go_live', confirm: 'go-live', expect_prog: o.prog, expect_kind: kind };
  }

  const previewNotes = {
    program: "OBS's program", feed: "The gaming PC's feed", brb: 'The feed is lost (Be Right Back)', none: 'No picture yet.'
  };
  function previewPoll() {
    kvApi('GET', '/api/preview').then(function (r) {
      const p = r.json;
      if (!p) return;
      const img = $('preview-img');
      // No picture (the camera role has no OBS program to show): no empty frame either.
      if (img) {
        if (p.jpeg) img.src = 'data:image/jpeg;base64,' + p.jpeg;
        img.hidden = !p.jpeg;
      }
      let note = previewNotes[p.src] || '';
      if (p.src === 'program' && p.brb) note += ' (the feed is lost)';
      setText('preview-note', p.sound_only ? 'The gaming PC sends only sound.' : note);
    }, function () {});
  }

  function drawChannels(c) {
    const list = $('channels');
    if (!list) return;
    list.textContent = '';
    (c.tracks || []).forEach(function (t) {
      const li = document.createElement('li');
      li.className = 'channel';
      const name = document.createElement('span');
      name.textContent = (t.label || t.role || '') + (t.name ? ': ' + t.name : '');
      li.appendChild(name);
      if (t.uuid) {
        const mute = document.createElement('button');
        mute.textContent = t.muted ? 'Unmute' : 'Mute';
        mute.addEventListener('click', function () {
          ask('POST', '/api/channels', { uuid: t.uuid, muted: !t.muted }, loadChannels);
        });
        li.appendChild(mute);
      }
      list.appendChild(li);
    });
    const arriving = c.arriving || [];
    setText('channels-note', arriving.length ? 'Arriving from the gaming PC: ' + arriving.join(', ') : 'Nothing arrives from the gaming PC now.');
  }
  function loadChannels() { ask('GET', '/api/channels', undefined, drawChannels); }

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

  // The network card's home network: which one it is, what its category came from, the user's own mark.
  function drawHomeNet(h) {
    if (!h) return;
    const pref = $('net-pref');
    if (pref && document.activeElement !== pref && !pref.dataset.touched) pref.value = h.pref;
    setText('net-why', h.why || '');
    let home = 'No Ethernet or Wi-Fi adapter with a private address and a router.';
    if (h.found) {
      home = h.address + ' on ' + h.words + ': ' + h.category + ' (' + h.from + ')';
      if (h.mark === 'home') home += '. You marked it as your home network.';
      else if (h.mark === 'not-home') home += '. You marked it as not your home network.';
      else if (!h.can_mark) home += ". Its router's hardware address is not known yet, so it cannot be marked.";
    }
    setText('net-home', home);
    const trust = $('btn-net-trust');
    if (trust) trust.disabled = !h.found || !h.can_mark || h.mark === 'home';
    const forget = $('btn-net-forget');
    if (forget) forget.disabled = !h.found || !h.can_mark || !h.mark;
  }

  const netNames = { tailscale: 'Tailscale', lan: 'your home network', public: 'a public network', none: 'this PC only' };
  function draw(s) {
    lastState = s;
    const open = s.pairing && s.pairing.open;
    setText('pair-ask', open ? 'Open Korvanel on your gaming PC and type this code:' :
      s.paired ? 'A gaming PC is paired with this PC.' : 'No gaming PC is paired yet.');
    setText('pair-code', open ? s.pairing.code : '');
    const code = $('pair-code');
    if (code) code.hidden = !open;
    setText('pair-note', open ? 'The code is valid for 10 minutes.' :
      s.paired ? 'Press New code to pair another gaming PC.' : 'Press New code to show a pairing code.');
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
    drawHomeNet(s.homenet);
    drawPlats(s.plats || []);
    drawEdit(s.edit);
    drawMusic(s);
    drawUpdate(s.update);
    drawUsage(s.telemetry);
    const p = s.proj;
    setText('proj-state', !p ? 'OBS shares no projector state now.' : !p.avail ? "Send to LIVE Studio isn't in OBS on this PC." :
      (p.active ? 'The window shows ' + (p.target || 'the program') + '.' : 'The window is closed.') + (p.error ? ' ' + p.error : ''));
    const c = s.capture || {};
    let rec = c.enabled ? '' : 'Recording is not available in this receiver. ';
    if (c.unavailable_why) rec += c.unavailable_why + ' ';
    rec += c.recording ? 'Recording. ' : 'Not recording. ';
    rec += c.replay_minutes ? 'Replay buffer ' + c.replay_minutes + ' min (' + c.available_seconds + ' s kept).' : 'Replay buffer off.';
    setText('rec-state', rec);
    setText('rec-file', c.clip_error || c.record_error || (c.clip_file ? 'Last clip: ' + c.clip_file : ''));
    const follow = $('rec-obs');
    if (follow && document.activeElement !== follow) follow.checked = !!c.follow_obs;
    // Offered only where this copy can change it.
    const autoRow = $('autostart-row');
    if (autoRow) autoRow.hidden = !s.autostart_available;
    const auto = $('autostart');
    if (auto && document.activeElement !== auto) auto.checked = !!s.autostart;
  }

  // Self-updates: what the receiver's update record says, in words.
  const updateWords = {
    idle: 'Not checked yet.', checking: 'Checking...', unconfigured: 'Updates are not set up on this PC.',
    deferred: 'Not now: ', offline: 'The update server could not be reached: ', untrusted: 'The update list was refused: ',
    available: 'Korvanel {v} is available.', current: 'This is the newest Korvanel.',
    downloading: 'Downloading {p}%...', installing: 'Installing: '
  };
  const deferWords = {
    live_or_recording: 'OBS is live or recording.', sending_or_capture: 'the gaming PC is sending or a recording runs.',
    game: 'a game with an anti-cheat guard runs.', unknown_safety: "it can't be told whether OBS is busy."
  };
  function drawUpdate(u) {
    if (!u) return;
    let t = (updateWords[u.state] || u.state).replace('{v}', u.latest_version || '').replace('{p}', u.progress);
    if (u.state === 'deferred') t += deferWords[u.reason] || u.reason;
    else if (u.state === 'downloading' && u.reason === 'verifying') t = 'Checking the download...';
    else if (u.state === 'installing' || u.state === 'offline' || u.state === 'untrusted') t += u.message || u.reason;
    else if (u.message) t += ' ' + u.message;
    setText('update-state', t);
    setText('update-notes', u.notes || '');
    const install = $('btn-update-install');
    if (install) install.disabled = !u.latest_version || (u.state !== 'available' && u.state !== 'deferred');
  }
  function updatePost(path) {
    kvApi('POST', path, {}).then(function (r) {
      if (r.json && r.json.state) drawUpdate(r.json);
      if (r.status === 202) say('Started.', true);
      else if (r.status === 429) say('Checked a moment ago. Try again in a minute.', false);
      else if (r.json && r.json.error) say(r.json.error, false);
      else if (r.status !== 200) say('The receiver refused (' + r.status + ').', false);
    });
  }
  // Usage sharing: the choice, the notice and the installation ID; absent when this receiver has
  // no usage endpoint.
  function drawUsage(t) {
    const card = $('card-usage');
    if (!card) return;
    card.hidden = !t;
    if (!t) return;
    const box = $('usage-on');
    if (document.activeElement !== box) box.checked = t.on === 1;
    $('btn-usage-ok').hidden = t.notice !== 1;
    setText('usage-state', (t.on === 1 ? 'Usage sharing is on.' : 'Usage sharing is off.') +
      (t.unsaved ? ' The choice could not be saved yet.' : ''));
  }
  function usagePost(body, done) {
    kvApi('POST', '/api/telemetry', body).then(function (r) {
      if (r.json && r.json.error) say(r.json.error, false);
      else if (r.status !== 200) say('The receiver refused (' + r.status + ').', false);
      else {
        drawUsage(r.json);
        say(done + (r.json.old_id !== undefined ? (r.json.old_id ? ' The old ID was ' + r.json.old_id + '.' : '') : ''), true);
      }
    }, function () { say('The receiver does not answer. Is Korvanel running?', false); });
  }
  on('usage-on', function () {
    usagePost({ on: $('usage-on').checked ? 1 : 0 }, $('usage-on').checked ? 'Usage sharing is on.' : 'Usage sharing is off.');
  });
  on('btn-usage-ok', function () { usagePost({ notice: 1 }, 'Noted.'); });
  on('btn-usage-forget', function () { usagePost({ forget: 1 }, 'The installation ID is forgotten.'); });

  on('btn-update-check', function () { updatePost('/api/update-check'); });
  on('btn-update-install', function () { updatePost('/api/update-install'); });

  // A restart the page asked for: the receiver goes away, and once a new one answers (with a new
  // token) the page loads again from it. Null while no restart is awaited.
  let restart = null;
  function awaitRestart() {
    restart = { gone: false, since: Date.now() };
    if (link) {
      link.textContent = 'restarting…';
      link.className = 'kv-state';
    }
    document.title = 'Korvanel panel - restarting';
  }
  let polling = false;
  function poll() {
    if (polling) return;
    polling = true;
    kvApi('GET', '/api/state').then(function (r) {
      polling = false;
      // A refused token is the only 403 the router never gives.
      const refused = r.status === 403 && r.json && r.json.error === 'token';
      if (restart && (restart.gone || refused)) { window.location.reload(); return; }
      if (restart) return;
      connected(!refused);
      if (r.status === 200 && r.json) draw(r.json);
    }, function () {
      polling = false;
      if (restart) {
        restart.gone = true;
        if (Date.now() - restart.since < 60000) return;
        restart = null;
        say('Korvanel did not come back. Start it again on this PC.', false);
      }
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
  on('btn-net-use', function () {
    delete $('net-pref').dataset.touched;
    act('POST', '/api/network', { pref: $('net-pref').value }, 'The receiver restarts on the chosen network.');
  });
  on('btn-net-trust', function () { ask('POST', '/api/network', { mark: 'home' }, function () { poll(); }); });
  on('btn-net-forget', function () { ask('POST', '/api/network', { mark: 'forget' }, function () { poll(); }); });
  // A choice picked but not used yet is not overwritten by the saved one.
  const netPref = $('net-pref');
  if (netPref) netPref.addEventListener('change', function () { netPref.dataset.touched = '1'; });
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

  holdToConfirm('btn-golive', 'Press again to go live', function () { ask('POST', '/api/req', goLiveBody()); });
  holdToConfirm('btn-endlive', 'Press again to end the stream', function () {
    ask('POST', '/api/req', { kind: 'end_stream', confirm: 'end-stream' });
  });
  on('btn-myscenes-check', function () {
    ask('GET', '/api/myscenes', undefined, function (m) {
      setText('myscenes-state', m.applied ? 'Your scenes use the Gaming PC sources.' :
        m.offer ? m.scenes + ' scenes have captures to swap: ' + m.video + ' video, ' + m.camera + ' camera, ' + m.mic + ' mic, ' + m.app + ' app sound.' :
        'Nothing to swap in your ' + m.scenes + ' scenes.');
    });
  });
  on('btn-myscenes-apply', function () { ask('POST', '/api/myscenes', { do: 'apply' }); });
  on('btn-myscenes-undo', function () { ask('POST', '/api/myscenes', { do: 'undo' }); });
  // The local import card: the run's state, and the staged import's counts with its id, sent back
  // so that Open in OBS opens the import the user saw.
  let importId = '';
  const importStates = {
    idle: 'Choose a scene collection to bring into OBS.',
    working: 'Choose the collection in the file dialog. Korvanel prepares it.',
    staged: 'Ready to open in OBS.',
    cancelled: 'Cancelled: no collection was chosen.',
    failed: 'This collection could not be prepared. Choose another file.'
  };
  function importDraw(o) {
    if (!o || typeof o.offer !== 'boolean') return;
    importId = o.offer ? o.id : '';
    setText('import-offer', o.offer ? 'Files missing: ' + o.missing + '. Fonts: ' + o.fonts + '. Scripts: ' + o.scripts +
      '. App sounds to pick: ' + o.apps + '.' : o.applied ? 'Opened in OBS.' : 'Nothing to open yet.');
  }
  function importPoll() {
    kvApi('GET', '/api/obs-import/local').then(function (r) {
      if (r.status === 200 && r.json && importStates[r.json.state]) setText('import-state', importStates[r.json.state]);
    }, function () {});
    kvApi('GET', '/api/obs-import').then(function (r) { if (r.status === 200) importDraw(r.json); }, function () {});
  }
  on('btn-import-pick', function () { act('POST', '/api/obs-import/local', {}, 'Choose the collection on this PC.').then(importPoll); });
  on('btn-import-open', function () { ask('POST', '/api/obs-import', { id: importId }).then(importPoll); });
  window.setInterval(importPoll, 1000);
  importPoll();
  // The setup import card: the state and its note, the preview's to-do list, and the ids the
  // receiver gave, sent back so that an action applies to the stage the user saw.
  let setupIds = { id: '', undo: '' };
  function setupDraw(s) {
    if (!s || typeof s.state !== 'string') return;
    setupIds = { id: s.id || '', undo: s.undo || '' };
    const box = $('setup-on');
    if (box && document.activeElement !== box) box.checked = !!s.enabled;
    const d = s.details;
    let text = s.note || (s.state === 'preview' && d ? (d.blocked ? 'This bundle cannot be imported here: see the list.' :
      'Ready to import the collection ' + d.collection + (d.profile ? ' and the profile ' + d.profile : '') + '.') :
      s.state === 'imported' ? 'Imported.' : s.state === 'idle' ? (s.enabled ? 'On.' : 'Off.') : s.state);
    if (s.undo) text += ' Undo is available.';
    setText('setup-state', text);
    const list = $('setup-todo');
    if (!list) return;
    const todo = d && Array.isArray(d.todo) ? d.todo : [];
    const key = JSON.stringify(todo);
    if (list.dataset.key === key) return;
    list.dataset.key = key;
    while (list.firstChild) list.removeChild(list.firstChild);
    todo.forEach(function (c) {
      const li = document.createElement('li');
      li.textContent = '[' + c.severity + '] ' + c.text;
      list.appendChild(li);
    });
  }
  function setupPoll() {
    kvApi('GET', '/api/obs-setup').then(function (r) { if (r.status === 200) setupDraw(r.json); }, function () {});
  }
  function setupAct(body, done) { act('POST', '/api/obs-setup', body, done).then(setupPoll); }
  on('setup-on', function () { setupAct({ action: 'enable', on: $('setup-on').checked }, 'Saved.'); });
  on('btn-setup-preview', function () { setupAct({ action: 'preview' }, 'Choose the bundle on this PC.'); });
  on('btn-setup-import', function () { setupAct({ action: 'import', id: setupIds.id }, 'Importing the setup.'); });
  on('btn-setup-undo', function () { setupAct({ action: 'undo', id: setupIds.undo }, 'Setup undone.'); });
  window.setInterval(setupPoll, 1000);
  setupPoll();
  on('btn-channels', loadChannels);
  function lsDraw(l) { setText('ls-state', l.t === 'ls.state' ? (l.on ? 'On.' : 'Off.') : JSON.stringify(l)); }
  on('btn-ls-state', function () { ask('GET', '/api/livestudio', undefined, lsDraw); });
  on('btn-ls-off', function () { ask('POST', '/api/livestudio', { do: 'off' }, lsDraw); });

  function projStart(target) {
    ask('POST', '/api/projector', target ? { do: 'start', target: target } : { do: 'stop' }, function () {
      say(target ? 'The projector window shows it.' : 'The projector window is closed.', true);
    });
  }
  on('btn-proj-program', function () { projStart('program'); });
  on('btn-proj-preview', function () { projStart('preview'); });
  on('btn-proj-stop', function () { projStart(''); });

  // Diagnostics: make a report, list what is in it, show a text entry, save it to the Desktop.
  let diagId = '';
  function diagFail(r) { say((r.json && r.json.error) ? r.json.error : 'The receiver refused (' + r.status + ').', false); }
  function diagList() {
    kvApi('GET', '/api/diag/bundle/preview?id=' + encodeURIComponent(diagId)).then(function (r) {
      if (r.status !== 200 || !r.json) return diagFail(r);
      setText('diag-state', r.json.name);
      const list = $('diag-files');
      list.textContent = '';
      (r.json.files || []).forEach(function (f, i) {
        const li = document.createElement('li');
        li.textContent = f.name + ' (' + f.bytes + ' bytes) ';
        if (f.text) {
          const b = document.createElement('button');
          b.textContent = 'View';
          b.className = 'diag-view';
          b.id = 'diag-view-' + i;
          b.addEventListener('click', function () {
            kvApi('GET', '/api/diag/bundle/view?id=' + encodeURIComponent(diagId) + '&f=' + encodeURIComponent(f.name)).then(function (v) {
              if (v.status !== 200 || !v.json) return diagFail(v);
              setText('diag-view', v.json.text);
            });
          });
          li.appendChild(b);
        }
        list.appendChild(li);
      });
    });
  }
  on('btn-diag-make', function () {
    setText('diag-state', 'Preparing the report...');
    kvApi('POST', '/api/diag/bundle').then(function (r) {
      if (r.status !== 200 || !r.json || !r.json.id) { setText('diag-state', ''); return diagFail(r); }
      diagId = r.json.id;
      say('The report is ready.', true);
      diagList();
    });
  });
  on('btn-diag-save', function () {
    kvApi('POST', '/api/diag/bundle/save', { id: diagId }).then(function (r) {
      if (r.status !== 200 || !r.json || !r.json.path) return diagFail(r);
      setText('diag-state', 'Saved: ' + r.json.path);
      say('The report is on your Desktop.', true);
    });
  });

  // Scene editing: the switch sends the "who" of the gaming PC whose name it showed, so a grant is
  // never turned on for a PC paired in the meantime.
  let editWho = null, editShownWho = null, editLastCk = '';
  function editName() {
    kvApi('GET', '/api/edit-grant').then(function (r) {
      if (r.status === 200 && r.json) {
        setText('edit-name', r.json.name || 'your gaming PC');
        editShownWho = editWho;
      }
    });
  }
  // The Music check: readiness, the stored result's lines, and the fix or its undo.
  let musicFixId = 0;
  function drawMusic(s) {
    setText('music-ready', s.music_note || (s.music_check === 'ready' ? 'Ready: run Music check (Preview) on your Gaming PC.' : ''));
    const m = s.musiccheck;
    setText('music-source', m ? m.source : '');
    setText('music-stale', m && m.stale ? m.stale : '');
    const list = $('music-lines');
    if (list) {
      const lines = m ? m.lines : [];
      const key = JSON.stringify(lines);
      if (list.dataset.key !== key) {
        list.dataset.key = key;
        list.textContent = '';
        lines.forEach(function (l) {
          const li = document.createElement('li');
          li.className = 'tone-' + l.tone;
          li.textContent = l.head + (l.fix ? ' ' + l.fix : '');
          list.appendChild(li);
        });
      }
    }
    musicFixId = m && m.fix ? m.fix.id : 0;
    const fix = $('btn-music-fix'), undo = $('btn-music-undo');
    if (fix) fix.hidden = !musicFixId;
    if (undo) undo.hidden = !(m && m.undo);
  }
  on('btn-music-fix', function () {
    act('POST', '/api/musicfix', { do: 'fix', id: musicFixId }, 'The music is off the tracks that should stay music-free.');
  });
  on('btn-music-undo', function () { act('POST', '/api/musicfix', { do: 'undo' }, 'The music tracks are back as they were.'); });

  function drawEdit(e) {
    const sw = $('edit-switch');
    if (!e) {
      setText('edit-state', 'Scene editing is not available in this receiver.');
      if (sw) sw.disabled = true;
      return;
    }
    const who = e.who === undefined ? null : e.who;
    if (who !== editWho) {
      editWho = who;
      if (who === null) { setText('edit-name', 'your gaming PC'); editShownWho = null; } else editName();
    }
    if (sw) {
      sw.disabled = who === null;
      if (document.activeElement !== sw) sw.checked = !!e.grant;
    }
    const since = e.since ? ' since ' + new Date(e.since * 1000).toLocaleTimeString() : '';
    setText('edit-state', who === null ? 'Pair your Gaming PC first.' :
      e.editing ? (e.by || 'The gaming PC') + ' is adjusting your scenes' + since + '.' :
      e.grant ? 'Nobody is adjusting your scenes now.' : 'Control is off.');
    editLastCk = e.last_ck || '';
    setText('edit-ck', editLastCk ? 'Checkpoint ' + editLastCk + ' was saved when editing began.' : 'No checkpoint saved yet.');
    const restore = $('btn-edit-restore');
    if (restore) restore.disabled = !editLastCk;
  }
  on('edit-switch', function () {
    const sw = $('edit-switch');
    const wanted = sw.checked;
    const body = editShownWho === null ? { on: wanted } : { on: wanted, who: editShownWho };
    act('POST', '/api/edit-grant', body, wanted ? 'Control is on.' : 'Control is off.').then(function (r) {
      if (r && r.status !== 200) { sw.checked = !wanted; editName(); }
    });
  });
  on('btn-edit-stop', function () { act('POST', '/api/edit-stop', {}, 'Editing stopped.'); });
  on('btn-edit-restore', function () {
    act('POST', '/api/edit-restore', { ck: editLastCk }, 'The opening checkpoint is restored.');
  });
  function drawLinks(m) {
    const list = $('edit-links');
    if (!list) return;
    list.textContent = '';
    (m.list || []).forEach(function (src, i) {
      const li = document.createElement('li');
      const name = document.createElement('span');
      name.textContent = src.name + ' ';
      li.appendChild(name);
      const box = document.createElement('input');
      box.type = 'url';
      box.id = 'edit-link-' + i;
      box.placeholder = 'https://';
      li.appendChild(box);
      const paste = document.createElement('button');
      paste.id = 'edit-paste-' + i;
      paste.textContent = 'Paste';
      paste.addEventListener('click', function () {
        act('POST', '/api/edit-paste', { source: src.uuid, link: box.value }, 'The link is in ' + src.name + '.').then(function (r) {
          if (r && r.status === 200) box.value = '';
        });
      });
      li.appendChild(paste);
      list.appendChild(li);
    });
    setText('edit-links-note', !(m.list || []).length ? 'No browser source has a web link.' :
      m.more ? 'And ' + m.more + ' more in OBS.' : '');
  }
  on('btn-edit-links', function () { ask('GET', '/api/edit-links', undefined, drawLinks); });


  // --- Capture card: the card, its state in words, Check sync, self sync and the camera check,
  // and the local delays. Everything goes through /api/card, which hands it to OBS; the card's
  // state is read while the page is open (each read keeps OBS's report fresh for a few seconds).
  function refusal(r) {
    say((r.json && r.json.error) ? r.json.error : 'The receiver refused (' + r.status + ').', false);
  }
  // One card action: the plug-in's reply object, or null after the refusal is shown.
  function cardDo(body) {
    return kvApi('POST', '/api/card', body).then(function (r) {
      if (r.status !== 200 || !r.json || r.json.error) { refusal(r); return null; }
      const reply = r.json.reply || {};
      if (/\.error$/.test(reply.t || '')) { say(reply.why || 'OBS refused.', false); return null; }
      return { top: r.json, reply: reply };
    }, function () { say('The receiver does not answer. Is Korvanel running?', false); return null; });
  }
  function ms(v) { return Math.round(Number(v) || 0) + ' ms'; }
  const followWords = {
    'not synced': 'Not followed until the card is synced.',
    'no reference': 'Waiting for the Gaming PC sound to compare with.',
    learning: 'Learning how the card lines up with the Gaming PC sound.',
    locked: 'Follows the Gaming PC sound delay; the card stays in sync.'
  };
  const useWords = { auto: 'Chosen by Korvanel', dorezo: 'From the Gaming PC', card: 'From the capture card' };
  function drawCard(c) {
    const absent = !c || !c.present || !c.state;
    $('cap-absent').hidden = !absent;
    $('cap-facts').hidden = absent;
    if (absent) {
      setText('cap-note', '');
      return;
    }
    const st = c.state, sync = st.sync || {}, watch = st.watch || {}, audio = st.audio || {};
    setText('cap-name', !st.source ? 'No card chosen.' : st.source + (st.card_active ? '' : ' (not showing in OBS)') +
      (st.card_w ? ', ' + st.card_w + '×' + st.card_h : ''));
    setText('cap-delay', !st.source ? '' : !st.enabled ? 'Korvanel leaves the card\'s delay alone (turned off below).' :
      sync.done ? 'The card picture waits ' + ms(sync.picture_ms) + (sync.sound_ms ? ', the Gaming PC sound ' + ms(sync.sound_ms) : '') + '.' :
      'Not synced yet: run Check sync.');
    setText('cap-follow', watch.state === 'moved' ? 'The card moved ' + ms(watch.drift_ms) + ' against the Gaming PC sound: run Check sync again.' :
      (followWords[watch.state] || ''));
    // The plug-in's own line says where the game sound comes from; without one, the choice.
    setText('cap-sound', audio.line || (useWords[st.use] || st.use || '') + '.');
    setText('cap-note', st.foreign_delay_why || (st.testing ? 'A check is running.' : ''));
    const box = $('cap-sync-on');
    if (box && document.activeElement !== box) box.checked = !!st.enabled;
    const use = $('cap-use');
    if (use && document.activeElement !== use && useWords[st.use]) use.value = st.use;
  }
  function cardPoll() {
    kvApi('GET', '/api/card').then(function (r) { if (r.status === 200 && r.json) drawCard(r.json); }, function () {});
  }
  function cardAfter(done) { return function (x) { if (x) { say(done, true); cardPoll(); } return x; }; }
  on('btn-cap-list', function () {
    cardDo({ do: 'list' }).then(function (x) {
      if (!x) return;
      const pick = $('cap-pick');
      const sources = x.reply.sources || [];
      pick.textContent = '';
      // Capture cards first; any other picture source can be the card too.
      sources.map(function (src, i) { return { src: src, i: i }; })
        .sort(function (a, b) { return (b.src.card ? 1 : 0) - (a.src.card ? 1 : 0); })
        .forEach(function (e) {
          const o = document.createElement('option');
          o.value = String(e.i);
          o.textContent = e.src.name + (e.src.card ? ' (capture card)' : '') + (e.src.showing ? '' : ' (not in the scene shown)');
          if (e.src.name === x.reply.sel) o.selected = true;
          pick.appendChild(o);
        });
      say(sources.length ? 'Choose your card in the list.' : 'OBS has no picture source that could be the card.', sources.length > 0);
    });
  });
  on('btn-cap-use', function () {
    const v = $('cap-pick').value;
    if (v === '') { say('Press Look for cards, then choose your card.', false); return; }
    cardDo({ do: 'set', i: parseInt(v, 10) }).then(cardAfter('The card is chosen.'));
  });
  on('btn-cap-clear', function () { cardDo({ do: 'clear' }).then(cardAfter('No card is used: the picture comes from the Gaming PC again.')); });
  on('cap-sync-on', function () {
    const want = $('cap-sync-on').checked;
    cardDo({ do: 'enable', on: want ? 1 : 0 }).then(cardAfter(want ? 'Korvanel manages the card\'s delay.' : 'Korvanel leaves the card\'s delay alone.'));
  });
  on('cap-use', function () { cardDo({ do: 'audio', use: $('cap-use').value }).then(cardAfter('The game sound choice is saved.')); });

  // A running check: its countdown, then its finish. One at a time.
  const check = { timer: null, kind: '', ticket: 0 };
  function checkStop() {
    if (check.timer) clearInterval(check.timer);
    check.timer = null;
    check.kind = '';
    $('btn-cap-cancel').hidden = true;
    $('btn-self-cancel').hidden = true;
    ['btn-cap-check', 'btn-self-sync', 'btn-camera-check'].forEach(function (id) { $(id).disabled = false; });
  }
  function checkBegin(kind, stateId) {
    check.kind = kind;
    ['btn-cap-check', 'btn-self-sync', 'btn-camera-check'].forEach(function (id) { $(id).disabled = true; });
    $(kind === 'card' ? 'btn-cap-cancel' : 'btn-self-cancel').hidden = false;
    setText(stateId, 'Asking the PC you play on to flash and beep…');
  }
  function countdown(stateId, secs, text, done) {
    let left = secs;
    const show = function () { setText(stateId, text + ' ' + left + ' s left.'); };
    show();
    check.timer = setInterval(function () {
      left -= 1;
      if (left > 0) { show(); return; }
      clearInterval(check.timer);
      check.timer = null;
      done();
    }, 1000);
  }
  function offsetWords(d) {
    const a = Math.abs(Math.round(d));
    return a === 0 ? 'Picture and sound arrive together.' : d > 0 ? 'The sound arrives ' + a + ' ms after the picture.' :
      'The picture arrives ' + a + ' ms after the sound.';
  }
  on('btn-cap-check', function () {
    setText('cap-verdict', '');
    setText('cap-offset', '');
    $('btn-cap-apply').hidden = true;
    checkBegin('card', 'cap-check-state');
    kvApi('POST', '/api/card', { do: 'sync' }).then(function (r) {
      if (check.kind !== 'card') return;
      if (r.status !== 200 || !r.json || r.json.error) {
        checkStop();
        setText('cap-check-state', (r.json && r.json.error) || 'The check did not start (' + r.status + ').');
        return;
      }
      countdown('cap-check-state', r.json.secs || 15, 'Measuring: keep the game on screen.', function () {
        setText('cap-check-state', 'Reading the result…');
        cardDo({ do: 'finish', apply: 1 }).then(function (x) {
          checkStop();
          if (!x) { setText('cap-check-state', 'No result.'); return; }
          const res = x.reply, adv = res.advice || {};
          setText('cap-check-state', 'Done.');
          setText('cap-verdict', adv.line || res.why || (res.ok ? 'The card is in sync.' : 'The check could not measure.'));
          setText('cap-offset', res.measured ? offsetWords(res.d_ms) : '');
          check.ticket = adv.can_apply && adv.ticket ? adv.ticket : 0;
          const apply = $('btn-cap-apply');
          apply.hidden = !check.ticket;
          const plan = res.plan || {};
          apply.textContent = plan.picture_ms ? 'Apply: the card picture waits ' + ms(plan.picture_ms) : 'Apply';
          cardPoll();
        });
      });
    }, function () { checkStop(); say('The receiver does not answer. Is Korvanel running?', false); });
  });
  on('btn-cap-apply', function () {
    cardDo({ do: 'apply', ticket: check.ticket }).then(function (x) {
      if (!x) return;
      const a = x.reply;
      $('btn-cap-apply').hidden = true;
      if (a.ok) {
        say('Applied: the card picture waits ' + ms(a.picture_ms) + '.', true);
        setText('cap-verdict', 'Applied: the card picture waits ' + ms(a.picture_ms) + '.');
      } else {
        say(a.why || 'It could not be applied.', false);
      }
      cardPoll();
    });
  });
  function cancelCheck(body, stateId) {
    const was = check.kind;
    checkStop();
    kvApi('POST', '/api/card', body).then(function (r) {
      if (r.status !== 200 || !r.json || r.json.error) refusal(r);
      setText(stateId, was ? 'Cancelled.' : '');
      cardPoll();
    });
  }
  on('btn-cap-cancel', function () { cancelCheck({ do: 'cancel' }, 'cap-check-state'); });
  on('btn-self-cancel', function () { cancelCheck({ do: 'self_cancel' }, 'self-state'); });
  function selfStart(camera) {
    setText('self-verdict', '');
    checkBegin(camera ? 'camera' : 'self', 'self-state');
    kvApi('POST', '/api/card', camera ? { do: 'selfsync', target: 'camera' } : { do: 'selfsync' }).then(function (r) {
      if (!check.kind) return;
      if (r.status !== 200 || !r.json || r.json.error) {
        checkStop();
        setText('self-state', (r.json && r.json.error) || 'The check did not start (' + r.status + ').');
        return;
      }
      if (camera) {
        countdown('self-state', r.json.secs || 20, 'The PC you play on flashes and beeps: watch Korvanel Game and listen.', function () {
          checkStop();
          setText('self-state', 'Done. When the flashes and the beeps came together, the camera is in sync.');
        });
        return;
      }
      countdown('self-state', r.json.secs || 15, 'Measuring the Gaming PC source in OBS.', function () {
        setText('self-state', 'Reading the result…');
        cardDo({ do: 'self_finish' }).then(function (x) {
          checkStop();
          if (!x) { setText('self-state', 'No result.'); return; }
          const res = x.reply;
          setText('self-state', 'Done.');
          setText('self-verdict', (res.line || res.why || '') + (res.ok ? ' ' + offsetWords(res.d_ms) : ''));
        });
      });
    }, function () { checkStop(); say('The receiver does not answer. Is Korvanel running?', false); });
  }
  on('btn-self-sync', function () { selfStart(false); });
  on('btn-camera-check', function () { selfStart(true); });

  // Local delays: the cameras and mics OBS has, what is applied, apply and undo.
  function fillSources(id, list, chosen) {
    const pick = $(id);
    pick.textContent = '';
    if (!list.length) {
      const none = document.createElement('option');
      none.value = '';
      none.textContent = id === 'local-cam' ? 'OBS has no camera' : 'OBS has no mic';
      pick.appendChild(none);
    }
    list.forEach(function (src) {
      const o = document.createElement('option');
      o.value = src.uuid;
      o.textContent = src.name;
      if (src.uuid === chosen) o.selected = true;
      pick.appendChild(o);
    });
  }
  function localDraw(l) {
    const cam = l.applied, mic = l.mic;
    fillSources('local-cam', l.cams || [], cam ? cam.uuid : '');
    fillSources('local-mic', l.mics || [], mic ? mic.uuid : '');
    const camMs = $('local-cam-ms');
    if (cam) camMs.value = cam.ms;
    else if (l.suggest_ms !== null && l.suggest_ms !== undefined) camMs.value = l.suggest_ms;
    setText('local-state', (cam ? 'Camera delay: ' + cam.name + ' waits ' + ms(cam.ms) + '.' : 'No camera delay.') + ' ' +
      (mic ? 'Mic offset: ' + mic.name + '.' : 'No mic offset.') + (l.suggest_ms ? ' The Gaming PC sound waits ' + ms(l.suggest_ms) + ' now.' : '') +
      (l.mic_err ? ' ' + l.mic_err : ''));
  }
  function localList() { return cardDo({ do: 'local_list' }).then(function (x) { if (x) localDraw(x.reply); return x; }); }
  function localDo(body) {
    cardDo(body).then(function (x) {
      if (!x) return;
      say(x.reply.text || 'Done.', true);
      localList();
    });
  }
  on('btn-local-list', localList);
  on('btn-local-cam-apply', function () { localDo({ do: 'local_apply', uuid: $('local-cam').value, ms: parseInt($('local-cam-ms').value, 10) || 0 }); });
  on('btn-local-cam-undo', function () { localDo({ do: 'local_undo' }); });
  on('btn-local-mic-apply', function () { localDo({ do: 'local_mic_apply', uuid: $('local-mic').value, ms: parseInt($('local-mic-ms').value, 10) || 0 }); });
  on('btn-local-mic-undo', function () { localDo({ do: 'local_mic_undo' }); });
  setInterval(cardPoll, 2000);
  cardPoll();

  // --- The streaming PC's role: with OBS or without it, the speaker, the offset, the test tone and
  // the camera in words.
  const deviceWords = {
    off: 'Off.', starting: 'Starting…', on: 'On: apps can choose Korvanel Game as their camera.',
    unsupported: 'This PC cannot offer a camera to other apps.',
    not_installed: 'Not installed: the Korvanel Game camera is not on this PC. Install Korvanel again to add it.',
    elsewhere: 'Another user on this PC has Korvanel Game open.',
    blocked: 'Blocked: camera access for apps is turned off in this PC\'s privacy settings.',
    error: 'The camera failed', dshow_ready: 'On: older apps can choose Korvanel Game as their camera.'
  };
  const soundWords = {
    off: 'Off.', opening: 'Opening the speaker…', playing: 'Playing', device_lost: 'The speaker went away: waiting for it to come back.',
    error: 'The speaker failed'
  };
  function cameraWords(r) {
    const c = r.camera || {};
    if (r.active !== 'standalone') return 'Not used: OBS shows the game on this PC.';
    // The receiver names what keeps the pictures from the apps, with what to do about it.
    if (c.blocked) return 'No picture goes out: ' + c.blocked + '.';
    if (c.broker === 'missing') return 'No camera service on this PC: install Korvanel again to add it.';
    if (c.broker === 'stopped') return 'The camera service is stopped: start Korvanel again.';
    if (c.device) {
      let t = deviceWords[c.device] || c.device;
      if (c.device === 'error') t += ' (' + c.device_hr + '). Start Korvanel again.';
      if (c.on && c.published) t += ' ' + c.published + ' pictures sent.';
      return t;
    }
    return c.on ? 'On: ' + c.published + ' pictures sent.' : 'No camera device: the camera does not run.';
  }
  function drawRole(r) {
    setText('role-active', (r.active === 'standalone' ? 'Without OBS' : 'With OBS') +
      (r.role !== r.active ? ' (saved: ' + (r.role === 'standalone' ? 'without OBS' : 'with OBS') + ', from the next start)' : '') +
      (r.file_ok ? '' : '. The saved choice could not be read; it counts as with OBS.'));
    setText('role-camera', cameraWords(r));
    const p = r.playback || {};
    setText('role-sound', !p.on ? (r.active === 'standalone' ? 'Not playing.' : 'Not used: OBS plays the game sound.') :
      (soundWords[p.state] || p.state) + (p.state === 'playing' ? ' on ' + speakerName(r.endpoint) + (p.rate ? ' (' + p.rate + ' Hz, ' + p.channels + ' channels)' : '') + '.' :
        p.state === 'error' ? ' (' + p.hr + ').' : ''));
    const form = $('card-role');
    // The form shows the saved choice until the user changes it.
    if (form && !form.contains(document.activeElement) && !roleTouched) {
      $(r.role === 'standalone' ? 'role-standalone' : 'role-obs').checked = true;
      $('role-offset').value = r.offset_ms;
      roleEndpoint = r.endpoint;
      chooseSpeaker();
    }
  }
  let roleTouched = false, roleEndpoint = '', speakers = [];
  function speakerName(id) {
    for (const s of speakers) if (s.id === id) return s.name;
    return id ? 'the chosen speaker' : 'the default speaker';
  }
  function chooseSpeaker() {
    const pick = $('role-speaker');
    if (pick && document.activeElement !== pick) pick.value = roleEndpoint;
  }
  function loadSpeakers() {
    return kvApi('GET', '/api/role/endpoints').then(function (r) {
      if (r.status !== 200 || !r.json) return refusal(r);
      speakers = r.json.endpoints || [];
      const pick = $('role-speaker');
      pick.textContent = '';
      const def = document.createElement('option');
      def.value = '';
      def.textContent = 'the default speaker';
      pick.appendChild(def);
      speakers.forEach(function (s) {
        const o = document.createElement('option');
        o.value = s.id;
        o.textContent = s.name + (s.default ? ' (default)' : '');
        pick.appendChild(o);
      });
      if (!r.json.ok) setText('role-note', 'The speakers of this PC could not be listed.');
      chooseSpeaker();
    }, function () {});
  }
  function rolePoll() {
    if (restart) return;
    kvApi('GET', '/api/role').then(function (r) { if (r.status === 200 && r.json) drawRole(r.json); }, function () {});
  }
  ['role-obs', 'role-standalone', 'role-speaker', 'role-offset'].forEach(function (id) {
    const e = $(id);
    if (e) e.addEventListener('change', function () { roleTouched = true; });
  });
  on('btn-role-speakers', loadSpeakers);
  on('btn-role-save', function () {
    const body = {
      role: $('role-standalone').checked ? 'standalone' : 'obs',
      endpoint: $('role-speaker').value,
      offset_ms: parseInt($('role-offset').value, 10) || 0
    };
    kvApi('POST', '/api/role', body).then(function (r) {
      if (r.status !== 200 || !r.json || r.json.error) return refusal(r);
      roleTouched = false;
      if (r.json.restart === 'now') {
        setText('role-note', 'Korvanel is restarting into the new role. This page comes back by itself.');
        say('restarting', true);
        awaitRestart();
      } else if (r.json.restart === 'deferred') {
        setText('role-note', 'Saved. Korvanel restarts into it once OBS is idle: no stream, recording or request to OBS running.');
      } else {
        setText('role-note', 'Saved.');
      }
      rolePoll();
    }, function () { say('The receiver does not answer. Is Korvanel running?', false); });
  });
  on('btn-role-tone', function () { act('POST', '/api/role/tone', {}, 'A 2 second test tone plays on the speaker.'); });
  loadSpeakers();
  rolePoll();
  setInterval(rolePoll, 3000);

  // The first visit opens the pairing window unless a PC is paired or a code was shown before.
  kvApi('POST', '/api/pair', { initial: 1 }).then(poll, poll);
  setInterval(poll, 1000);
  previewPoll();
  setInterval(previewPoll, 2000);
})();
