// A canvas drawn in CSS pixels, its backing store sized to the screen's own pixels so that
// lines stay sharp; cleared, and its size in CSS pixels returned.
export function clearCanvas(canvas, context) {
  const dpr = window.devicePixelRatio || 1;
  const w = canvas.clientWidth;
  const h = canvas.clientHeight;
  if (canvas.width !== Math.round(w * dpr) || canvas.height !== Math.round(h * dpr)) {
    canvas.width = Math.round(w * dpr);
    canvas.height = Math.round(h * dpr);
  }
  context.setTransform(dpr, 0, 0, dpr, 0, 0);
  context.clearRect(0, 0, w, h);
  return { w, h, dpr };
}
