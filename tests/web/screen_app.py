#!/usr/bin/env python3
"""A window over the whole X screen for the browser tests: known colours (left half red,
right half blue), or with --changing a picture that changes every frame, and one JSON line
on stdout for every pointer move, click and key press it gets. Commands on stdin, one JSON line each:
{"op": "copy", "text": "..."} takes the X clipboard with the text; {"op": "clip"} prints
what the clipboard holds; {"op": "paint", "left": "#00ff00"} paints the left half."""
import json
import sys
import time
import tkinter as tk

root = tk.Tk()
w, h = root.winfo_screenwidth(), root.winfo_screenheight()
root.overrideredirect(True)
root.geometry(f"{w}x{h}+0+0")
canvas = tk.Canvas(root, width=w, height=h, highlightthickness=0, bg="#000000")
canvas.pack()
left = canvas.create_rectangle(0, 0, w // 2, h, fill="#ff0000", width=0)
right = canvas.create_rectangle(w // 2, 0, w, h, fill="#0000ff", width=0)


def say(**kv):
    print(json.dumps(kv), flush=True)


canvas.bind("<ButtonPress>", lambda e: say(ev="click", x=e.x_root, y=e.y_root, button=e.num, t=time.time() * 1000))
canvas.bind("<Motion>", lambda e: say(ev="motion", x=e.x_root, y=e.y_root, t=time.time() * 1000))
root.bind("<KeyPress>", lambda e: say(ev="key", keysym=e.keysym, char=e.char))

if "--changing" in sys.argv:
    bars = [canvas.create_rectangle(0, 0, 0, 0, fill="#00ff00", width=0) for _ in range(8)]
    step = [0]

    def move():
        step[0] += 1
        for i, bar in enumerate(bars):
            x = (step[0] * 37 + i * 240) % w
            y = (step[0] * 11 + i * 130) % h
            canvas.coords(bar, x, y, x + 200, y + 120)
            canvas.itemconfigure(bar, fill="#%02x%02x%02x" % ((step[0] * 7 + i * 30) % 256, 200, (i * 40) % 256))
        root.after(33, move)

    move()



def command(*_):
    line = sys.stdin.readline()
    if not line:
        root.deletefilehandler(sys.stdin)
        return
    cmd = json.loads(line)
    if cmd["op"] == "copy":
        root.clipboard_clear()
        root.clipboard_append(cmd["text"])
        say(ev="copied")
    elif cmd["op"] == "paint":
        canvas.itemconfigure(left, fill=cmd["left"])
        say(ev="painted")
    elif cmd["op"] == "clip":
        try:
            say(ev="clipboard", text=root.clipboard_get())
        except tk.TclError:
            say(ev="clipboard", text=None)


root.createfilehandler(sys.stdin, tk.READABLE, command)
root.after(200, lambda: (root.focus_force(), say(ev="ready", width=w, height=h)))
root.mainloop()
