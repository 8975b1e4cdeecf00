// The traffic charts of the page, drawn as inline SVG: one line and a point
// per non-empty bucket for mail in and for mail out.
'use strict';

// The buckets of the period ('hours' or 'days'), oldest first, missing ones
// without a row. `history` is what /api/history gives: rows of [start,
// messages in, messages out, bytes in, bytes out] per hour and per day.
function trafficPoints(history, range) {
  const hours = range === 'hours';
  const rows = history ? (hours ? history.hours : history.days) : [];
  const byStart = new Map(rows.map((r) => [r[0], r]));
  const now = history ? history.now : Math.floor(Date.now() / 1000);
  const points = [];
  if (hours) {
    const current = now - (now % 3600);
    for (let i = 47; i >= 0; --i) {
      const start = current - i * 3600;
      points.push({ start, row: byStart.get(start) });
    }
  } else {
    const today = new Date(now * 1000);
    today.setHours(0, 0, 0, 0);
    for (let i = 59; i >= 0; --i) {
      const day = new Date(today);
      day.setDate(today.getDate() - i);
      const start = Math.floor(day.getTime() / 1000);
      points.push({ start, row: byStart.get(start) });
    }
  }
  return points;
}

function chartLabel(start, range) {
  const date = new Date(start * 1000);
  return range === 'hours'
    ? date.toLocaleString([], { weekday: 'short', hour: '2-digit', minute: '2-digit' })
    : date.toLocaleDateString([], { month: 'short', day: 'numeric' });
}

const SVG = 'http://www.w3.org/2000/svg';
function svg(tag, attrs, ...children) {
  const node = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, String(v));
  for (const child of children) node.append(child);
  return node;
}

function drawTrafficChart(box, points, range, inIndex, outIndex, unit) {
  const label = (start) => chartLabel(start, range);
  const W = 640, H = 200, left = 52, right = 10, top = 10, bottom = 28;
  const values = points.flatMap((p) => (p.row ? [p.row[inIndex], p.row[outIndex]] : []));
  const max = Math.max(1, ...values);
  const x = (i) => left + (i * (W - left - right)) / Math.max(1, points.length - 1);
  const y = (v) => top + (H - top - bottom) * (1 - v / max);
  const chart = svg('svg', { viewBox: `0 0 ${W} ${H}`, 'aria-hidden': 'true' });
  chart.append(svg('line', { class: 'axis', x1: left, y1: y(0), x2: W - right, y2: y(0) }));
  chart.append(svg('line', { class: 'axis', x1: left, y1: top, x2: left, y2: y(0) }));
  chart.append(svg('text', { x: left - 4, y: top + 8, 'text-anchor': 'end' }, document.createTextNode(max.toLocaleString())));
  chart.append(svg('text', { x: left - 4, y: y(0), 'text-anchor': 'end' }, document.createTextNode('0')));
  for (const i of [0, Math.floor(points.length / 2), points.length - 1]) {
    chart.append(svg('text', { x: x(i), y: H - 8, 'text-anchor': i === 0 ? 'start' : i === points.length - 1 ? 'end' : 'middle' },
      document.createTextNode(label(points[i].start))));
  }
  for (const [index, kind] of [[inIndex, 'in'], [outIndex, 'out']]) {
    const line = points.map((p, i) => `${x(i).toFixed(1)},${y(p.row ? p.row[index] : 0).toFixed(1)}`).join(' ');
    chart.append(svg('polyline', { class: `series-${kind}`, points: line }));
    points.forEach((p, i) => {
      const v = p.row ? p.row[index] : 0;
      if (v > 0) {
        chart.append(svg('circle', { class: `point ${kind}`, cx: x(i).toFixed(1), cy: y(v).toFixed(1), r: 3.5, 'data-value': v },
          svg('title', {}, document.createTextNode(`${label(p.start)}: ${v.toLocaleString()} ${unit} ${kind}`))));
      }
    });
  }
  box.replaceChildren(chart);
  const total = (index) => values.length ? points.reduce((s, p) => s + (p.row ? p.row[index] : 0), 0) : 0;
  box.setAttribute('aria-label', `${total(inIndex).toLocaleString()} ${unit} in and ${total(outIndex).toLocaleString()} ${unit} out in the period shown`);
}

