/*
 * Holds a self-contained HTML page as one string constant, with its script inside. Frames come in
 * through drawFrame as base64 JPEG text; once an image has decoded, it is drawn and its size,
 * offsets and scale are stored. The pointer handlers read those stored values to turn window
 * coordinates into fractions of the picture, so the sender needs no knowledge of the window's
 * size. Events leave through the bridge as small objects tagged by `t`, and a missing bridge or a
 * rejected call is ignored.
 */
#pragma once
// The viewer window's page: draws the remote screen letter-boxed on a canvas that fills
// the window and reports pointer, wheel and key actions through window.tovrel.input(),
// and the window's size in device pixels through window.tovrel.view(w, h) once it has
// settled (a drag sends one size, not one a step).
// When the session ends, showEnded(text) lays a notice over the last picture.

namespace tovrel {

// Positions run from 0 to 1 across the picture. A 1600x900 frame in an 800x600 window gets scale
// 0.5 and a top offset of 75, so a press at (400, 300) gives y = (300 - 75) / 0.5 / 900 = 0.5, and
// one in the black bar is clamped to the edge. The canvas is sized in CSS pixels, the unit of
// clientX, while view reports device pixels: 1280x720 at ratio 1.5 becomes 1920x1080. Setting the
// canvas size clears it, hence only just before drawing. A press sends its position first, because
// `md` carries none.
inline constexpr const char* viewer_page = R"HTML(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>Tovrel Viewer</title>
<style>
  html, body { margin: 0; padding: 0; overflow: hidden; background: #000; }
  canvas { display: block; width: 100vw; height: 100vh; cursor: crosshair; }
  #ended { position: fixed; inset: 0; display: none; align-items: center; justify-content: center;
           background: rgba(0, 0, 0, 0.6); color: #fff; font: 28px sans-serif; cursor: default; }
</style>
</head>
<body>
<canvas id="screen"></canvas>
<div id="ended"></div>
<script>
(function () {
  'use strict';
  var canvas = document.getElementById('screen');
  var ctx = canvas.getContext('2d');
  // The drawn picture: natural size, offsets in the window and scale (unset until the first frame).
  var imgW, imgH, offX, offY, scale;

  window.drawFrame = function (b64) {
    var img = new Image();
    img.onload = function () {
      canvas.width = window.innerWidth;
      canvas.height = window.innerHeight;
      var s = Math.min(canvas.width / img.width, canvas.height / img.height);
      var x = (canvas.width - img.width * s) / 2;
      var y = (canvas.height - img.height * s) / 2;
      ctx.drawImage(img, x, y, img.width * s, img.height * s);
      imgW = img.width; imgH = img.height; offX = x; offY = y; scale = s;
    };
    img.src = 'data:image/jpeg;base64,' + b64;
  };

  window.showEnded = function (text) {
    var notice = document.getElementById('ended');
    notice.textContent = text;
    notice.style.display = 'flex';
  };

  function clamp(v) { return v < 0 ? 0 : v > 1 ? 1 : v; }
  function position(e) {
    var ox = offX === undefined ? 0 : offX, oy = offY === undefined ? 0 : offY;
    var s = scale === undefined ? 1 : scale;
    var w = imgW === undefined ? 1 : imgW, h = imgH === undefined ? 1 : imgH;
    return { x: clamp((e.clientX - ox) / s / w), y: clamp((e.clientY - oy) / s / h) };
  }
  function buttonName(e) { return e.button === 2 ? 'right' : 'left'; }
  function send(ev) {
    try {
      var p = window.tovrel.input(ev);
      if (p && p.catch) p.catch(function () {});
    } catch (e) { /* no bridge: nothing to send to */ }
  }

  var viewTimer;
  function sayView() {
    var r = window.devicePixelRatio || 1;
    try {
      var p = window.tovrel.view(Math.round(window.innerWidth * r), Math.round(window.innerHeight * r));
      if (p && p.catch) p.catch(function () {});
    } catch (e) { /* no bridge */ }
  }
  window.addEventListener('resize', function () {
    clearTimeout(viewTimer);
    viewTimer = setTimeout(sayView, 300);
  });
  sayView();

  canvas.addEventListener('mousedown', function (e) {
    var p = position(e);
    send({ t: 'mm', x: p.x, y: p.y });
    send({ t: 'md', b: buttonName(e) });
  });
  canvas.addEventListener('mouseup', function (e) { send({ t: 'mu', b: buttonName(e) }); });
  canvas.addEventListener('mousemove', function (e) {
    var p = position(e);
    send({ t: 'mm', x: p.x, y: p.y });
  });
  canvas.addEventListener('wheel', function (e) {
    e.preventDefault();
    send({ t: 'mw', dy: e.deltaY < 0 ? 1 : -1 });
  }, { passive: false });
  // A right click belongs to the remote screen, not to this page's menu.
  canvas.addEventListener('contextmenu', function (e) { e.preventDefault(); });
  window.addEventListener('keydown', function (e) {
    e.preventDefault();
    send({ t: 'kd', k: e.key });
  });
  window.addEventListener('keyup', function (e) { send({ t: 'ku', k: e.key }); });
})();
</script>
</body>
</html>
)HTML";

}  // namespace tovrel
