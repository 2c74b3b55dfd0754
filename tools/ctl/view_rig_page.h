// The page vorexctl view --rig serves: every sensor's latest profile in
// the rig frame, each in its own colour, with the rig's axes and each
// sensor's origin and beam. Nothing is fetched from anywhere but the viewer.
#ifndef VOREXCTL_VIEW_RIG_PAGE_H
#define VOREXCTL_VIEW_RIG_PAGE_H

namespace vorexctl {

// Polls "rig" every 100 ms and redraws only when at least one sensor has points; a failed fetch is
// ignored and polling goes on. The first such answer fixes one X/Z scale for good, taken from the
// rig origin, each sensor's origin and its points. The plot is centred on the 900 by 700 canvas
// with a 50 px margin, and Z is flipped so it grows upward. Each sensor takes colours[i % 8], with
// a dot at its origin and its beam drawn 40 px along the beam vector. The legend is rebuilt on
// every draw, and body.dataset.drawn counts the draws.
inline const char* const view_rig_page = R"VIEW(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>vorex view: rig</title>
<style>
body{font:14px sans-serif;margin:16px;color:#222;background:#fafafa}
#plot{background:#fff;border:1px solid #ccc;display:block}
#legend td{padding:1px 10px 1px 0;font-variant-numeric:tabular-nums}
.swatch{display:inline-block;width:12px;height:12px;vertical-align:middle}
</style></head><body>
<h3 id="title">vorex view: rig</h3>
<canvas id="plot" width="900" height="700"></canvas>
<table id="legend"></table>
<script>
"use strict";
const colours = ["#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b", "#e377c2", "#17becf"];
const W = 900, H = 700, M = 50;
const canvas = document.getElementById("plot"), g = canvas.getContext("2d");
const sleep = ms => new Promise(r => setTimeout(r, ms));
let view = null, drawn = 0;

// One scale for X and Z, so that angles look as they are; fixed by the
// first answer with points: the sensors' origins and everything they see.
function fit(rig) {
  let x0 = Infinity, x1 = -Infinity, z0 = Infinity, z1 = -Infinity;
  const take = (x, z) => { x0 = Math.min(x0, x); x1 = Math.max(x1, x); z0 = Math.min(z0, z); z1 = Math.max(z1, z); };
  take(0, 0);
  for (const s of rig.sensors) { take(s.origin[0], s.origin[1]); for (const p of s.points) take(p[0], p[1]); }
  const scale = Math.min((W - 2 * M) / (x1 - x0 || 1), (H - 2 * M) / (z1 - z0 || 1));
  const left = (W - (x1 - x0) * scale) / 2, bottom = (H - (z1 - z0) * scale) / 2;
  return {scale, x: x => left + (x - x0) * scale, z: z => H - bottom - (z - z0) * scale};
}
function draw(rig) {
  if (!view) view = fit(rig);
  g.fillStyle = "#fff"; g.fillRect(0, 0, W, H);
  // The rig's axes at its origin, 50 mm long.
  const ox = view.x(0), oz = view.z(0), arm = 50 * view.scale;
  g.strokeStyle = "#444"; g.fillStyle = "#444"; g.lineWidth = 1.5; g.font = "13px sans-serif";
  g.beginPath(); g.moveTo(ox, oz); g.lineTo(ox + arm, oz); g.moveTo(ox, oz); g.lineTo(ox, oz - arm); g.stroke();
  g.fillText("X", ox + arm + 4, oz + 4); g.fillText("Z", ox - 4, oz - arm - 6);
  g.fillText(rig.frame, ox + 4, oz + 16);
  rig.sensors.forEach((s, i) => {
    const c = colours[i % colours.length];
    g.fillStyle = c; g.strokeStyle = c;
    for (const p of s.points) g.fillRect(view.x(p[0]) - 1, view.z(p[1]) - 1, 2, 2);
    const sx = view.x(s.origin[0]), sz = view.z(s.origin[1]);
    g.beginPath(); g.arc(sx, sz, 5, 0, 2 * Math.PI); g.fill();
    g.beginPath(); g.moveTo(sx, sz); g.lineTo(sx + s.beam[0] * 40, sz - s.beam[1] * 40); g.stroke();
    g.fillText(s.name, sx + 8, sz - 8);
  });
}
function legend(rig) {
  const rows = rig.sensors.map((s, i) =>
    `<tr><td><span class="swatch" style="background:${colours[i % colours.length]}"></span> ${s.name}</td>` +
    `<td>serial ${s.serial}</td><td>profile ${s.sequence}</td><td>${s.points.length} points</td></tr>`);
  document.getElementById("legend").innerHTML = rows.join("");
}
async function run() {
  for (;;) {
    try {
      const r = await fetch("rig");
      if (r.status === 200) {
        const rig = await r.json();
        if (rig.sensors.some(s => s.points.length)) {
          draw(rig); legend(rig);
          document.body.dataset.drawn = ++drawn;
        }
      }
    } catch (e) {}
    await sleep(100);
  }
}
run();
</script></body></html>
)VIEW";

}  // namespace vorexctl

#endif
