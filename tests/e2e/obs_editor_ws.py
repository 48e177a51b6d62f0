#!/usr/bin/python3
"""Drives obs-studio through obs-websocket on 127.0.0.1 and watches the scene editor's state slot
through the edit relay's stand-in (kv_edit_relay state): a new source and an item move raise "rev",
StartRecord turns "state" to "recording"; two requests posted through the receiver's request
channel get their answers.

An edit session: edit.open saves a checkpoint (and a copy of OBS's own collection file beside it),
StartRecord ends the session ("closed":true to its next request), and a new session's edit.close
leaves its checkpoint with "changes":0.

Edit operations: an item moved by edit.op and put back by edit.undo is where obs-websocket reads
it; a second item moved by edit.op and then by hand through obs-websocket keeps the hand-made
position, as the undo of that op answers undo_blocked. The positions the collection file must hold
after OBS's clean exit are written to OBS_CONFIG_FOLDER/../expected-positions.json.

Live controls and the sound check: edit.switch moves the program (read through obs-websocket) and
the same "req" again returns the same bytes without a second switch; a sound check of an
ffmpeg_source looping TONE_WAV (1 kHz at -12 dBFS) decodes to the tone and the meters show its
level; while recording the health
request answers output and a start answers not_idle.

   obs_editor_ws.py PORT KV_EDIT_RELAY OBS_CONFIG_FOLDER TONE_WAV
Exit 0 on success, 1 on failure."""
import asyncio
import json
import os
import re
import select
import subprocess
import sys
import time

import websockets

PORT = int(sys.argv[1])
RELAY = sys.argv[2]
OBS_CONFIG = sys.argv[3]
TONE_WAV = sys.argv[4]
CHECKPOINTS = os.path.join(OBS_CONFIG, "plugin_config", "korvanel-receiver", "edit-checkpoints")
SCENES = os.path.join(OBS_CONFIG, "basic", "scenes")
PC = '{"kid":"0123456789abcdef","gen":0,"grant":1,"ggen":3,"name":"PC","local":0}'


def state():
    out = subprocess.run([RELAY, "state"], capture_output=True, text=True, timeout=30).stdout.strip()
    return json.loads(out) if out.startswith("{") else None


def wait_state(what, test, timeout=40.0):
    end = time.monotonic() + timeout
    last = None
    while time.monotonic() < end:
        last = state()
        if last is not None and test(last):
            print(f"state {what}: {json.dumps(last)}")
            return last
        time.sleep(0.2)
    raise SystemExit(f"FAIL: the state never showed {what}; last {last}")


class Obs:
    def __init__(self, ws):
        self.ws = ws
        self.next_id = 0

    async def request(self, kind, data=None):
        self.next_id += 1
        rid = str(self.next_id)
        await self.ws.send(json.dumps({"op": 6, "d": {"requestType": kind, "requestId": rid, "requestData": data or {}}}))
        while True:
            msg = json.loads(await asyncio.wait_for(self.ws.recv(), 30))
            if msg.get("op") == 7 and msg["d"].get("requestId") == rid:
                status = msg["d"]["requestStatus"]
                if not status.get("result"):
                    raise SystemExit(f"FAIL: {kind} failed: {status}")
                return msg["d"].get("responseData") or {}


async def connect():
    end = time.monotonic() + 60
    while True:
        try:
            ws = await websockets.connect(f"ws://127.0.0.1:{PORT}", subprotocols=["obswebsocket.json"],
                                          open_timeout=5)
            break
        except (OSError, asyncio.TimeoutError, websockets.exceptions.InvalidHandshake):
            if time.monotonic() > end:
                raise SystemExit("FAIL: obs-websocket never answered on 127.0.0.1")
            await asyncio.sleep(0.5)
    hello = json.loads(await ws.recv())
    if hello.get("op") != 0:
        raise SystemExit(f"FAIL: no Hello from obs-websocket: {hello}")
    await ws.send(json.dumps({"op": 1, "d": {"rpcVersion": 1, "eventSubscriptions": 0}}))
    ident = json.loads(await ws.recv())
    if ident.get("op") != 2:
        raise SystemExit(f"FAIL: not identified: {ident}")
    return ws


async def main():
    ws = await connect()
    obs = Obs(ws)
    first = wait_state("idle", lambda s: s.get("state") == "idle" and s.get("rev"))
    if not re.fullmatch(r"[0-9a-f]{16}\.\d+\.\d+", first["rev"]) or first.get("editing") is not False:
        raise SystemExit(f"FAIL: unexpected state text {first}")
    scene = (await obs.request("GetCurrentProgramScene"))["currentProgramSceneName"]
    made = await obs.request("CreateInput", {"sceneName": scene, "inputName": "kv editor box",
                                             "inputKind": "color_source_v3",
                                             "inputSettings": {"width": 64, "height": 64}})
    item = made["sceneItemId"]
    added = wait_state("a new rev after a source was added", lambda s: s.get("rev") not in ("", first["rev"]))
    await obs.request("SetSceneItemTransform", {"sceneName": scene, "sceneItemId": item,
                                                "sceneItemTransform": {"positionX": 33.0, "positionY": 44.0}})
    wait_state("a new rev after the item moved", lambda s: s.get("rev") not in ("", added["rev"]))
    await obs.request("StartRecord")
    wait_state("recording", lambda s: s.get("state") == "recording")
    await obs.request("StopRecord")
    wait_state("idle again", lambda s: s.get("state") == "idle")
    await edit_session(obs)
    await edit_ops(obs, scene, item)
    await live_controls(obs, scene)
    await restore_runs(obs, scene)
    await ws.close()


class Relay:
    """One stand-in run for every request of the script: the plug-in watches a new receiver run only
    once the last one has been quiet for seconds, so a run per request would wait that out each
    time. Commands go one a line, their words split by tabs; each one's output ends with "done RC"."""

    def __init__(self):
        self.proc = subprocess.Popen([RELAY, "serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.pending = b""
        first = self.line(30)
        if first != "serving":
            raise SystemExit(f"FAIL: the relay stand-in did not start: {first!r}")

    def line(self, timeout):
        end = time.monotonic() + timeout
        while b"\n" not in self.pending:
            left = end - time.monotonic()
            if left <= 0:
                raise SystemExit(f"FAIL: the relay stand-in gave no answer in {timeout} s")
            if select.select([self.proc.stdout], [], [], left)[0]:
                chunk = os.read(self.proc.stdout.fileno(), 65536)
                if not chunk:
                    raise SystemExit(f"FAIL: the relay stand-in ended ({self.proc.wait()})")
                self.pending += chunk
        text, self.pending = self.pending.split(b"\n", 1)
        return text.decode()

    def run(self, *words, timeout=150):
        if any("\t" in w or "\n" in w for w in words):
            raise SystemExit(f"FAIL: a request word holds a tab or a line break: {words}")
        self.proc.stdin.write(("\t".join(words) + "\n").encode())
        self.proc.stdin.flush()
        out = []
        while True:
            text = self.line(timeout)
            done = re.fullmatch(r"done (\d+)", text)
            if done:
                return int(done.group(1)), "\n".join(out)
            out.append(text)


_relay = None


def relay(*words, timeout=150):
    global _relay
    if _relay is None:
        _relay = Relay()
    return _relay.run(*words, timeout=timeout)


def post(letter, envelope, body):
    return relay("post", letter, envelope, body)[1].strip()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def open_session():
    answer = post("o", PC, '{"t":"edit.open","v":1}')
    opened = json.loads(answer) if answer.startswith("{") else {}
    if opened.get("t") != "edit.open" or not re.fullmatch(r"\d{8}-\d{6}-[0-9a-f]{8}", opened.get("ck", "")):
        raise SystemExit(f"FAIL: edit.open answered {answer!r}")
    ck = opened["ck"]
    for ext in (".json", ".info"):
        if not os.path.isfile(os.path.join(CHECKPOINTS, ck + ext)):
            raise SystemExit(f"FAIL: edit.open answered before {ck}{ext} was written")
    print(f"edit.open: sid {opened['sid']}, checkpoint {ck}")
    return opened


def info_of(ck):
    return json.loads(read(os.path.join(CHECKPOINTS, ck + ".info")))


async def edit_session(obs):
    if subprocess.run([RELAY, "grant", "3"], timeout=30).returncode != 0:
        raise SystemExit("FAIL: the grant word could not be set")
    first = open_session()
    ck = first["ck"]
    copies = [n for n in os.listdir(SCENES) if n.endswith(".json.kv-edit-last-saved-" + ck)]
    if len(copies) != 1:
        raise SystemExit(f"FAIL: no single last-saved copy beside OBS's collection file: {os.listdir(SCENES)}")
    original = os.path.join(SCENES, copies[0][: -len(".kv-edit-last-saved-" + ck)])
    if read(os.path.join(SCENES, copies[0])) != read(original):
        raise SystemExit(f"FAIL: {copies[0]} differs from {original}")
    if info_of(ck).get("changes") != 0:
        raise SystemExit(f"FAIL: a new checkpoint's info file: {info_of(ck)}")
    await obs.request("StartRecord")
    wait_state("recording with the session closed", lambda s: s.get("state") == "recording" and not s.get("editing"))
    attach = json.dumps({"t": "edit.attach", "v": 1, "sid": first["sid"], "key": first["key"]}, separators=(",", ":"))
    answer = post("a", PC, attach)
    # OBS announces the recording as starting first: the session ends with that reason.
    if answer not in ('{"t":"edit.refused","v":1,"code":"starting","closed":true}',
                      '{"t":"edit.refused","v":1,"code":"output","which":"recording","closed":true}'):
        raise SystemExit(f"FAIL: edit.attach after StartRecord answered {answer!r}")
    print(f"edit.attach after StartRecord: {answer}")
    await obs.request("StopRecord")
    wait_state("idle after the recording", lambda s: s.get("state") == "idle")
    second = open_session()
    close = json.dumps({"t": "edit.close", "v": 1, "sid": second["sid"], "key": second["key"], "how": "keep"},
                       separators=(",", ":"))
    answer = post("c", PC, close)
    want = '{"t":"edit.closed","v":1,"changes":[],"source_changes":0,"ck":"' + second["ck"] + '"}'
    if answer != want:
        raise SystemExit(f"FAIL: edit.close answered {answer!r}, not {want!r}")
    if info_of(second["ck"]).get("changes") != 0:
        raise SystemExit(f"FAIL: the closed session's info file: {info_of(second['ck'])}")
    print(f"edit.close: {answer}")
    subprocess.run([RELAY, "grant", "0"], timeout=30)


def answer_of(letter, body):
    text = post(letter, PC, json.dumps(body, separators=(",", ":")))
    if not text.startswith("{"):
        raise SystemExit(f"FAIL: {body} answered {text!r}")
    return json.loads(text)


async def position(obs, scene, item):
    t = (await obs.request("GetSceneItemTransform", {"sceneName": scene, "sceneItemId": item}))["sceneItemTransform"]
    return (t["positionX"], t["positionY"])


async def edit_ops(obs, scene, item):
    if subprocess.run([RELAY, "grant", "3"], timeout=30).returncode != 0:
        raise SystemExit("FAIL: the grant word could not be set")
    made = await obs.request("CreateInput", {"sceneName": scene, "inputName": "kv editor box 2",
                                             "inputKind": "color_source_v3",
                                             "inputSettings": {"width": 32, "height": 32}})
    other = made["sceneItemId"]
    await obs.request("SetSceneItemTransform", {"sceneName": scene, "sceneItemId": other,
                                                "sceneItemTransform": {"positionX": 70.0, "positionY": 80.0}})
    old = await position(obs, scene, item)
    opened = open_session()
    sid, key = opened["sid"], opened["key"]
    scene_uuid = answer_of("j", {"t": "edit.items", "v": 1})["scene"]
    rev = answer_of("s", {"t": "edit.scene", "v": 1, "sid": sid, "scene": scene_uuid})["rev"]

    def change(letter, seq, base_rev, op=None):
        body = {"t": "edit.op" if op else "edit.undo", "v": 1, "sid": sid, "key": key, "seq": seq, "base_rev": base_rev}
        if op:
            body["op"] = op
        return answer_of(letter, body)

    def move(what, x, y):
        return {"t": "item.transform", "scene": scene_uuid, "item": what, "pos": {"x": x, "y": y}}

    a = change("o", 1, rev, move(item, 111, 122))
    if a.get("t") != "edit.applied" or await position(obs, scene, item) != (111.0, 122.0):
        raise SystemExit(f"FAIL: edit.op answered {a}; obs-websocket reads {await position(obs, scene, item)}")
    u = change("u", 2, a["rev"])
    if u.get("t") != "edit.applied" or await position(obs, scene, item) != old:
        raise SystemExit(f"FAIL: edit.undo answered {u}; obs-websocket reads {await position(obs, scene, item)}, not {old}")
    print(f"edit.op then edit.undo: {old} -> (111, 122) -> {old}")
    b = change("o", 3, u["rev"], move(other, 150, 160))
    if b.get("t") != "edit.applied":
        raise SystemExit(f"FAIL: edit.op of the second item answered {b}")
    await obs.request("SetSceneItemTransform", {"sceneName": scene, "sceneItemId": other,
                                                "sceneItemTransform": {"positionX": 5.0, "positionY": 6.0}})
    now = wait_state("a new rev after the hand-made move", lambda s: s.get("rev") not in ("", b["rev"]))
    refused = change("u", 4, now["rev"])
    seq = 4
    if refused.get("code") == "stale":  # the editor saw the move after the state was read
        seq = 5
        refused = change("u", 5, refused["rev"])
    if refused.get("code") != "undo_blocked" or await position(obs, scene, other) != (5.0, 6.0):
        raise SystemExit(f"FAIL: the undo over a hand-made move answered {refused}; "
                         f"obs-websocket reads {await position(obs, scene, other)}")
    print(f"edit.undo over a hand-made move (seq {seq}): {json.dumps(refused)}")
    close = {"t": "edit.close", "v": 1, "sid": sid, "key": key, "how": "keep"}
    closed = answer_of("c", close)
    if closed.get("t") != "edit.closed":
        raise SystemExit(f"FAIL: edit.close answered {closed}")
    with open(os.path.join(OBS_CONFIG, "..", "expected-positions.json"), "w") as f:
        json.dump({"scene": scene, "items": {str(item): list(old), str(other): [5.0, 6.0]}}, f)
    subprocess.run([RELAY, "grant", "0"], timeout=30)


def tone_level(path):
    """The level (dBFS RMS) and the usual rising-zero-crossing distance of the left channel's last
    two seconds: the file may begin before the tone reached the mix."""
    import array
    import math
    import statistics
    samples = array.array("h")
    samples.frombytes(read(path))
    left = samples[0::2][-96000:]
    rms = math.sqrt(sum(v * v for v in left) / len(left)) / 32768.0
    rises = [i for i in range(1, len(left)) if left[i - 1] < 0 <= left[i]]
    period = statistics.median(b - a for a, b in zip(rises, rises[1:])) if len(rises) > 1 else 0
    return (20 * math.log10(rms) if rms > 0 else -200.0), period


def sound_check(conn, settle=False):
    envelope = PC[:-1] + ',"sound_conn":' + str(conn) + "}"
    out = os.path.join(OBS_CONFIG, "..", "soundcheck.pcm")
    # Just after a program switch (`settle`) OBS may still be in its transition, when the check rightly
    # answers not_idle: asked again until the transition is over.
    end = time.monotonic() + (30 if settle else 0)
    while True:
        code, text = relay("soundcheck", envelope, str(conn), "0123456789abcdef", out, timeout=120)
        if code == 0 or '"code":"not_idle"' not in text or time.monotonic() > end:
            return code, text.strip(), out
        time.sleep(0.2)


async def live_controls(obs, scene):
    if subprocess.run([RELAY, "grant", "3"], timeout=30).returncode != 0:
        raise SystemExit("FAIL: the grant word could not be set")
    await obs.request("CreateScene", {"sceneName": "kv editor two"})
    index = answer_of("i", {"t": "edit.index", "v": 1})
    by_name = {s["name"]: s["uuid"] for s in index.get("scenes", [])}
    if scene not in by_name or "kv editor two" not in by_name:
        raise SystemExit(f"FAIL: edit.index lists {index}")
    switch = json.dumps({"t": "edit.switch", "v": 1, "scene": by_name["kv editor two"], "program": by_name[scene],
                         "ctx": index["ctx"], "req": "00000000000000a1"}, separators=(",", ":"))
    first = post("i", PC, switch)
    now = (await obs.request("GetCurrentProgramScene"))["currentProgramSceneName"]
    if not first.startswith('{"t":"edit.switched"') or now != "kv editor two":
        raise SystemExit(f"FAIL: edit.switch answered {first!r}; obs-websocket reads the program {now!r}")
    await obs.request("SetCurrentProgramScene", {"sceneName": scene})
    again = post("i", PC, switch)
    now = (await obs.request("GetCurrentProgramScene"))["currentProgramSceneName"]
    if again != first or now != scene:
        raise SystemExit(f"FAIL: the same req answered {again!r} (first {first!r}); the program is {now!r}")
    print(f"edit.switch, twice the same req: {first}")

    await obs.request("CreateInput", {"sceneName": scene, "inputName": "kv editor tone", "inputKind": "ffmpeg_source",
                                      "inputSettings": {"local_file": TONE_WAV, "is_local_file": True,
                                                        "looping": True}})
    code, text, pcm = sound_check(7, settle=True)
    if code != 0:
        raise SystemExit(f"FAIL: the sound check answered {text!r}")
    level, period = tone_level(pcm)
    if abs(level - (-12 - 3.01)) > 1.5 or abs(period - 48) > 1:
        raise SystemExit(f"FAIL: the sound check's sound: {level:.1f} dBFS RMS, period {period} samples")
    print(f"sound check: {text.splitlines()[-1]}; {level:.1f} dBFS RMS, {period} samples a period")

    # The meters: the mix of the stream track and the tone's own slot at its -12 dBFS peak. The
    # first request puts the meters on; levels follow while requests keep the grant.
    run = relay("repeat", "m", PC, '{"t":"edit.meters","v":1}', "40", timeout=120)[1].splitlines()
    last = None
    for line in run:
        last = json.loads(line) if line.startswith("{") else {}
        peaks = [e[0] if isinstance(e, list) else e for e in last.get("s", [])]
        if last.get("mix", [0, 0, -101])[2] > -100 and any(abs(p + 12) <= 1 for p in peaks):
            break
    else:
        raise SystemExit(f"FAIL: the meters never showed the tone at -12 dBFS: {last}")
    if abs(last["mix"][2] + 12) > 1:
        raise SystemExit(f"FAIL: the mix meter shows {last['mix']}, not -12 dBFS")
    print(f"meters: mix {last['mix']}")

    health = '{"t":"edit.soundcheck.health","v":1}'
    idle = post("b", PC, health)
    if not re.fullmatch(r'\{"t":"edit\.soundcheck\.health","v":1,"output":\d+\}', idle):
        raise SystemExit(f"FAIL: health while idle answered {idle!r}")
    await obs.request("StartRecord")
    wait_state("recording for the health request", lambda s: s.get("state") == "recording")
    busy = post("b", PC, health)
    code, text, _ = sound_check(8)
    await obs.request("StopRecord")
    if busy != '{"t":"edit.refused","v":1,"code":"output"}' or code == 0 or '"code":"not_idle"' not in text:
        raise SystemExit(f"FAIL: while recording health answered {busy!r} and a start {text!r}")
    print(f"health: {idle} idle, {busy} recording; a start while recording: {text}")
    wait_state("idle after the last recording", lambda s: s.get("state") == "idle")
    subprocess.run([RELAY, "grant", "0"], timeout=30)


LOCAL = '{"kid":"","gen":0,"grant":0,"ggen":0,"name":"","local":1}'
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]


def restore(ck):
    return post("x", LOCAL, json.dumps({"t": "edit.restore", "v": 1, "ck": ck}, separators=(",", ":")))


def sha(path):
    import hashlib
    return hashlib.sha256(read(path)).hexdigest()


async def collection_shape(obs):
    """Scene names with their items (id, source name), and the input names, through obs-websocket."""
    scenes = {}
    for s in (await obs.request("GetSceneList"))["scenes"]:
        items = (await obs.request("GetSceneItemList", {"sceneName": s["sceneName"]}))["sceneItems"]
        scenes[s["sceneName"]] = sorted((i["sceneItemId"], i["sourceName"]) for i in items)
    inputs = sorted(i["inputName"] for i in (await obs.request("GetInputList"))["inputs"])
    return scenes, inputs


def index_uuids():
    return sorted((s["name"], s["uuid"]) for s in answer_of("i", {"t": "edit.index", "v": 1})["scenes"])


def derived_checkpoint(ck, new_ck, spoil):
    """A copy of a checkpoint under another name, its text changed by `spoil` and its hash made anew
    (None keeps the old hash)."""
    text = read(os.path.join(CHECKPOINTS, ck + ".json"))
    changed, rehash = spoil(text)
    info = info_of(ck)
    info["ck"] = new_ck
    if rehash:
        import hashlib
        info["sha256"] = hashlib.sha256(changed).hexdigest()
    with open(os.path.join(CHECKPOINTS, new_ck + ".json"), "wb") as f:
        f.write(changed)
    with open(os.path.join(CHECKPOINTS, new_ck + ".info"), "w") as f:
        f.write(json.dumps(info, separators=(",", ":")) + "\n")


async def restore_runs(obs, scene):
    """Checkpoint restore into a new collection, and the failures that leave OBS where it was."""
    if subprocess.run([RELAY, "grant", "3"], timeout=30).returncode != 0:
        raise SystemExit("FAIL: the grant word could not be set")
    await obs.request("CreateScene", {"sceneName": "kv editor gone"})
    opened = open_session()
    ck = opened["ck"]
    closed = answer_of("c", {"t": "edit.close", "v": 1, "sid": opened["sid"], "key": opened["key"], "how": "keep"})
    if closed.get("t") != "edit.closed":
        raise SystemExit(f"FAIL: edit.close answered {closed}")
    before_shape = await collection_shape(obs)
    before_uuids = index_uuids()
    hashes = {ext: sha(os.path.join(CHECKPOINTS, ck + ext)) for ext in (".json", ".info")}
    # Changes by hand after the session: the old collection keeps them.
    await obs.request("RemoveScene", {"sceneName": "kv editor gone"})
    await obs.request("SetInputName", {"inputName": "kv editor box 2", "newInputName": "kv editor box 2 renamed"})
    edited_shape = await collection_shape(obs)
    old = (await obs.request("GetSceneCollectionList"))["currentSceneCollectionName"]

    when = time.gmtime(info_of(ck)["when"])  # the test runs OBS with TZ=UTC
    name = f"{old} (before edit {when.tm_mday} {MONTHS[when.tm_mon - 1]} {when.tm_hour:02d}:{when.tm_min:02d})"
    answer = restore(ck)
    if answer != json.dumps({"t": "edit.restored", "v": 1, "collection": name}, separators=(",", ":")):
        raise SystemExit(f"FAIL: edit.restore answered {answer!r}, not the collection {name!r}")
    listed = await obs.request("GetSceneCollectionList")
    if listed["currentSceneCollectionName"] != name or old not in listed["sceneCollections"]:
        raise SystemExit(f"FAIL: after the restore OBS lists {listed}")
    if await collection_shape(obs) != before_shape or index_uuids() != before_uuids:
        raise SystemExit(f"FAIL: the restored collection holds {await collection_shape(obs)} / {index_uuids()}, "
                         f"not {before_shape} / {before_uuids}")
    if {ext: sha(os.path.join(CHECKPOINTS, ck + ext)) for ext in (".json", ".info")} != hashes:
        raise SystemExit("FAIL: the restore changed the checkpoint's files")
    print(f"edit.restore: {answer}")
    again = restore(ck)
    if again != json.dumps({"t": "edit.restored", "v": 1, "collection": name[:-1] + ", 2)"}, separators=(",", ":")):
        raise SystemExit(f"FAIL: the second restore answered {again!r}")
    print(f"edit.restore again: {again}")
    await obs.request("SetCurrentSceneCollection", {"sceneCollectionName": old})
    wait_state("idle on the first collection", lambda s: s.get("state") == "idle")
    if await collection_shape(obs) != edited_shape:
        raise SystemExit(f"FAIL: the first collection lost its hand-made changes: {await collection_shape(obs)}")

    # Failures: each leaves OBS on this collection with its content.
    async def refused(what, ck_name, want):
        got = restore(ck_name)
        now = (await obs.request("GetSceneCollectionList"))["currentSceneCollectionName"]
        if got != want or now != old or await collection_shape(obs) != edited_shape:
            raise SystemExit(f"FAIL: {what}: the restore answered {got!r} (not {want!r}); OBS is on {now!r}")
        print(f"edit.restore, {what}: {got}")

    count = len((await obs.request("GetSceneCollectionList"))["sceneCollections"])
    real = SCENES + "-real"
    os.rename(SCENES, real)
    os.symlink(real, SCENES)
    try:
        await refused("a linked scenes folder", ck, '{"t":"edit.refused","v":1,"code":"not_applied"}')
    finally:
        os.unlink(SCENES)
        os.rename(real, SCENES)
    if len((await obs.request("GetSceneCollectionList"))["sceneCollections"]) != count:
        raise SystemExit("FAIL: the refused restore made a collection")

    def flip(text):
        b = bytearray(text)
        b[len(b) // 2] ^= 1
        return bytes(b), False
    derived_checkpoint(ck, "20260101-000000-0000000b", flip)
    await refused("a changed byte", "20260101-000000-0000000b", '{"t":"edit.refused","v":1,"code":"damaged"}')

    def drop_source(text):
        data = json.loads(text)
        data["sources"] = [s for s in data["sources"] if s.get("name") != "kv editor box"]
        return json.dumps(data).encode(), True
    derived_checkpoint(ck, "20260101-000000-0000000c", drop_source)
    await refused("an item without its source", "20260101-000000-0000000c",
                  '{"t":"edit.refused","v":1,"code":"not_applied"}')
    aside = [n for n in os.listdir(SCENES) if n.endswith(".kv-edit-failed-20260101-000000-0000000c")]
    if len(aside) != 1:
        raise SystemExit(f"FAIL: no set-aside collection file: {os.listdir(SCENES)}")

    session = open_session()
    await refused("an open session", ck, '{"t":"edit.refused","v":1,"code":"busy","by":"PC"}')
    answer_of("c", {"t": "edit.close", "v": 1, "sid": session["sid"], "key": session["key"], "how": "keep"})
    await obs.request("StartRecord")
    wait_state("recording for the restore", lambda s: s.get("state") == "recording")
    got = restore(ck)
    await obs.request("StopRecord")
    if got not in ('{"t":"edit.refused","v":1,"code":"output","which":"recording"}',
                   '{"t":"edit.refused","v":1,"code":"starting"}'):
        raise SystemExit(f"FAIL: a restore while recording answered {got!r}")
    print(f"edit.restore while recording: {got}")
    wait_state("idle after the restores", lambda s: s.get("state") == "idle")
    subprocess.run([RELAY, "grant", "0"], timeout=30)


def ask(letter, envelope, body, want):
    out = post(letter, envelope, body)
    if out != want:
        raise SystemExit(f"FAIL: {body} answered {out!r}, not {want!r}")
    print(f"answer to {body}: {out}")


asyncio.run(main())
# Requests through the receiver's request channel (the stand-in makes the receiver's feed block).
ask("i", '{"kid":"0123456789abcdef","gen":0,"grant":1,"ggen":3,"name":"PC","local":0}',
    '{"t":"edit.index","v":1}',
    '{"t":"edit.index","v":1,"state":"idle","grant":false,"scenes":[{"name":"Scene","program":true},'
    '{"name":"kv editor two","program":false}]}')
ask("c", '{"kid":"","gen":0,"grant":0,"ggen":0,"name":"","local":1}',
    '{"t":"edit.stop","v":1}', '{"t":"edit.stopped","v":1}')
print("PASS")
