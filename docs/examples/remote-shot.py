#!/usr/bin/env python3
"""remote-shot.py DEVICE_ID PIN OUT.jpg: ask DEVICE_ID for a session, save one picture of
its screen as OUT.jpg once its user accepts, and end the session."""
import base64
import json
import subprocess
import sys
import time

target, pin, out = sys.argv[1:4]
engine = subprocess.Popen(["tovrel-engine"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)


def send(**command):
    engine.stdin.write(json.dumps(command) + "\n")
    engine.stdin.flush()


for line in engine.stdout:
    if not line.startswith("{"):  # "share err: ..." and the like
        continue
    message = json.loads(line)
    event, reply = message.get("ev"), message.get("reply")
    if event == "online":
        send(op="connect_to", target=target, pin=pin)
    elif event == "viewing":
        send(op="get_frame")
    elif reply == "get_frame" and message.get("frame") is None:
        time.sleep(0.2)  # no picture has come yet
        send(op="get_frame")
    elif reply == "get_frame":
        with open(out, "wb") as f:
            f.write(base64.b64decode(message["frame"]))
        send(op="end")
        break
    elif event in ("note", "reset") or "error" in message:
        sys.exit(f"no picture: {line.strip()}")

engine.stdin.close()
engine.wait()
