#include "core/nuvex_apps/clock_page.hpp"

namespace nuvex::nuvex_apps {

const std::string_view kClockPage = R"CLOCK(<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="UTF-8">
  <meta name="viewport" content="width=device-width, initial-scale=1.0">
  <title>Clock</title>
  <script type="application/ld+json">
{
  "@context": "urn:nuvex:app",
  "@type": "NuvexApp",
  "name": "clock",
  "description": "Swiss Railway Clock",
  "width": 300,
  "height": 300,
  "resizable": false
}
  </script>
  <script type="application/x-nuvex-prd">
# Swiss Railway Clock Widget

## Overview
An analogue clock in the style of the Swiss railway station clocks, showing the local time.

## Core Functionality

### Time Display
- Hour, minute and second hands show the current local time.
- The hour hand moves continuously with the minutes; the minute hand with the seconds.

### Swiss Clock Behavior
- The red second hand sweeps smoothly around the dial in a little under a minute.
- At the top of each minute it rests at 12 for a moment before the sweep starts again.

### Visual Design
- White dial with a thin black rim.
- Sixty black ticks: thick bars for the hours, thin bars for the minutes.
- Black bar-shaped hour and minute hands.
- Red second hand ending in a red disc, with a red disc over the centre.
- The lettering "NUVEX CLOCK" above the centre.

## Default Dimensions
- 300px by 300px
- Not resizable

## Technical Requirements
- Drawn on an HTML canvas.
- Smooth animation driven by animation frames.
- Railway-clock timing for the second hand.
- The animation stops when the window closes.
  </script>
  <style>
    html, body {
      margin: 0;
      padding: 0;
      width: 100%;
      height: 100%;
      overflow: hidden;
      background: transparent;
    }
    body {
      display: flex;
      align-items: center;
      justify-content: center;
    }
    canvas {
      display: block;
      width: 300px;
      height: 300px;
    }
  </style>
</head>
<body>
  <canvas id="clock" width="300" height="300"></canvas>
  <script>
    (function () {
      const canvas = document.getElementById('clock');
      const ctx = canvas.getContext('2d');
      const r = canvas.width / 2;
      const RED = '#d32f2f';
      const PAUSE_MS = 1500;
      let pauseUntil = 0;
      let lastSecond = -1;
      let frame = 0;

      function bar(angleDeg, length, width, color) {
        ctx.save();
        ctx.rotate(angleDeg * Math.PI / 180);
        ctx.fillStyle = color;
        ctx.fillRect(-width / 2, -length, width, length + 20);
        ctx.restore();
      }

      function disc(x, y, radius, color) {
        ctx.beginPath();
        ctx.arc(x, y, radius, 0, 2 * Math.PI);
        ctx.fillStyle = color;
        ctx.fill();
      }

      function drawFace() {
        ctx.beginPath();
        ctx.arc(0, 0, r - 5, 0, 2 * Math.PI);
        ctx.fillStyle = '#ffffff';
        ctx.fill();
        ctx.lineWidth = 2;
        ctx.strokeStyle = '#000000';
        ctx.stroke();

        ctx.strokeStyle = '#000000';
        for (let i = 0; i < 60; i++) {
          const hour = i % 5 === 0;
          ctx.save();
          ctx.rotate(i * 6 * Math.PI / 180);
          ctx.beginPath();
          ctx.lineWidth = hour ? 8 : 2;
          ctx.moveTo(0, -(r - 15));
          ctx.lineTo(0, -(hour ? r - 40 : r - 25));
          ctx.stroke();
          ctx.restore();
        }

        ctx.fillStyle = '#000000';
        ctx.font = '16px sans-serif';
        ctx.textAlign = 'center';
        ctx.textBaseline = 'middle';
        ctx.fillText('NUVEX CLOCK', 0, -65);
      }

      function secondAngle(now) {
        const seconds = now.getSeconds();
        const millis = now.getMilliseconds();
        const stamp = now.getTime();
        if (lastSecond === 59 && seconds === 0) pauseUntil = stamp + PAUSE_MS;
        lastSecond = seconds;
        if (stamp < pauseUntil) return 0;
        return (seconds + millis / 1000) * 6;
      }

      function draw() {
        const now = new Date();
        const hours = now.getHours();
        const minutes = now.getMinutes();
        const seconds = now.getSeconds();

        ctx.setTransform(1, 0, 0, 1, 0, 0);
        ctx.clearRect(0, 0, canvas.width, canvas.height);
        ctx.translate(r, r);

        drawFace();
        bar(((hours % 12) + minutes / 60) * 30, 0.65 * r, 11, '#000000');
        bar((minutes + seconds / 60) * 6, 0.90 * r, 8, '#000000');

        ctx.save();
        ctx.rotate(secondAngle(now) * Math.PI / 180);
        ctx.strokeStyle = RED;
        ctx.lineWidth = 2.5;
        ctx.beginPath();
        ctx.moveTo(0, 0.2 * r);
        ctx.lineTo(0, -0.65 * r);
        ctx.stroke();
        disc(0, -0.65 * r, 10, RED);
        ctx.restore();

        disc(0, 0, 6, RED);
        frame = requestAnimationFrame(draw);
      }

      frame = requestAnimationFrame(draw);
      window.addEventListener('unload', function () {
        cancelAnimationFrame(frame);
      });
    })();
  </script>
</body>
</html>
)CLOCK";

}  // namespace nuvex::nuvex_apps
