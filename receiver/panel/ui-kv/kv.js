// The panel's shared script: every API call carries the page's token, and the header shows whether
// the receiver answers.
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

  const state = document.getElementById('kv-link');
  kvApi('GET', '/api/state').then(function (r) {
    // A refused token is the only 403 the router never gives.
    const reached = !(r.status === 403 && r.json && r.json.error === 'token');
    if (state) {
      state.textContent = reached ? 'connected' : 'not connected: start Korvanel again';
      state.className = 'kv-state ' + (reached ? 'ok' : 'bad');
    }
    document.title = 'Korvanel panel - ' + (reached ? 'connected' : 'not connected');
  }, function () {
    if (state) {
      state.textContent = 'not connected: is Korvanel running?';
      state.className = 'kv-state bad';
    }
    document.title = 'Korvanel panel - not connected';
  });
})();
