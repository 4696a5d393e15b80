// ---- Composition ----------------------------------------------------------------------------
// The paper and its windows drawn from the current state: the live preview (at most 1200 × 900,
// with the slot badges and outlines) and the finished photo at the paper's full size. Shots are
// kept unmirrored and ungraded; mirroring and the looks apply each time they are composed.
(() => {
  'use strict';
  const page = MireloCamera;
  const { state, $ } = page;

  // Halves round upwards, as canvas sizes must agree between preview and finished photo.
  /** @param {number} value */
  const roundSize = (value) => Math.floor(value + 0.5);

  /**
   * The picture a slot shows now: a retake's live picture, its shot, or the live next shot.
   * @param {Slot} slot @param {Picture | null} live
   */
  function slotPicture(slot, live) {
    if (state.retakeIndex !== null && slot.shotIndex === state.retakeIndex && live) return live;
    if (state.shots[slot.shotIndex]) return state.shots[slot.shotIndex];
    if (slot.shotIndex === state.shots.length) return live;
    return null;
  }

  /**
   * Draws one slot's layer: its picture placed in the window, cut to the window's mask.
   * @param {Slot} slot @param {Picture | null} picture @param {number} scale @param {boolean} reuse
   */
  function drawSlotLayer(slot, picture, scale, reuse) {
    const width = Math.max(1, roundSize(slot.w * scale));
    const height = Math.max(1, roundSize(slot.h * scale));
    let layer = reuse ? slot.previewLayer : null;
    if (!layer) {
      layer = document.createElement('canvas');
      if (reuse) slot.previewLayer = layer;
    }
    if (layer.width !== width) layer.width = width;
    if (layer.height !== height) layer.height = height;
    // Grading reads the layer back every frame; a canvas kept in memory makes that cheap.
    const context = page.context2d(layer, { willReadFrequently: true });
    context.globalCompositeOperation = 'source-over';
    context.setTransform(1, 0, 0, 1, 0, 0);
    context.fillStyle = picture ? '#fff' : '#e7e7e1';
    context.fillRect(0, 0, width, height);
    if (picture) {
      const size = page.dimensions(picture);
      const fit = /** @type {HTMLSelectElement} */ ($('fitMode')).value;
      let box = { x: 0, y: 0, w: width, h: height };
      if (fit === 'contain' && !slot.manual) {
        const ratio = size.width / size.height;
        const key = ratio.toFixed(5);
        slot.safeAreas = slot.safeAreas || {};
        if (!slot.safeAreas[key]) slot.safeAreas[key] = MireloTemplates.inscribed(slot.mask, slot.w, slot.h, ratio);
        const safe = slot.safeAreas[key];
        box = { x: safe.x * scale, y: safe.y * scale, w: safe.w * scale, h: safe.h * scale };
      }
      const placed = MireloTemplates.placement(size.width, size.height, box, fit);
      if (state.mirrored) {
        context.translate(width, 0);
        context.scale(-1, 1);
      }
      context.drawImage(picture, placed.x, placed.y, placed.w, placed.h);
      context.setTransform(1, 0, 0, 1, 0, 0);
      page.actions.grade(context, placed, width, height, picture);
    }
    // A window that fills its whole box (every hand-drawn one, most detected ones) needs no cut.
    if (!slot.manual && slot.area !== slot.w * slot.h) {
      context.globalCompositeOperation = 'destination-in';
      context.drawImage(slot.maskCanvas, 0, 0, width, height);
      context.globalCompositeOperation = 'source-over';
    }
    return layer;
  }

  /**
   * Draws the current state into canvas: preview size, or the paper's full size when full. With
   * `result` the shots are composed afresh even once frozen, without the preview's badges.
   * @param {HTMLCanvasElement} canvas @param {boolean} full @param {boolean} [result]
   */
  function compose(canvas, full, result = false) {
    if (!state.selected) return;
    const image = state.selected.image;
    const paperWidth = image.naturalWidth;
    const paperHeight = image.naturalHeight;
    const scale = full ? 1 : Math.min(1, 1200 / paperWidth, 900 / paperHeight);
    const width = roundSize(paperWidth * scale);
    const height = roundSize(paperHeight * scale);
    if (canvas.width !== width) canvas.width = width;
    if (canvas.height !== height) canvas.height = height;
    const context = page.context2d(canvas);
    if (state.frozen && state.finalImage && !result) {
      context.drawImage(state.finalImage, 0, 0, width, height);
      return;
    }
    context.fillStyle = '#fff';
    context.fillRect(0, 0, width, height);
    const live = state.frozen ? null : page.currentSource();
    /** @param {boolean} over */
    const drawLayers = (over) => {
      for (const slot of state.slots) {
        if (Boolean(slot.over) !== over) continue;
        const picture = slotPicture(slot, live);
        if (slot.over && !picture) continue;
        const layer = drawSlotLayer(slot, picture, scale, !full);
        context.drawImage(layer, roundSize(slot.x * scale), roundSize(slot.y * scale));
      }
    };
    drawLayers(false);
    context.drawImage(image, 0, 0, width, height);
    drawLayers(true);
    if (!full && !result) drawOverlays(context, scale);
  }

  /** @param {CanvasRenderingContext2D} context @param {number} scale */
  function drawOverlays(context, scale) {
    const { slots, shots, manual, retakeIndex, drag, dragEnd } = state;
    const review = page.reviewing();
    context.save();
    for (const slot of slots) {
      if (!manual && !review && slot.shotIndex < shots.length) continue;
      const left = slot.x * scale;
      const top = slot.y * scale;
      if (manual || (retakeIndex !== null && slot.shotIndex === retakeIndex)) {
        context.strokeStyle = '#a98af7';
        context.lineWidth = 2;
        context.strokeRect(left, top, slot.w * scale, slot.h * scale);
      }
      context.fillStyle = '#211333b8';
      context.fillRect(left + 5, top + 5, 24, 21);
      context.fillStyle = '#fff';
      context.font = 'bold 12px -apple-system, BlinkMacSystemFont, "Helvetica Neue", sans-serif';
      context.fillText(String(slot.shotIndex + 1), left + 12, top + 20);
    }
    if (manual && drag && dragEnd) {
      const x = Math.min(drag.x, dragEnd.x) * scale;
      const y = Math.min(drag.y, dragEnd.y) * scale;
      const w = Math.abs(dragEnd.x - drag.x) * scale;
      const h = Math.abs(dragEnd.y - drag.y) * scale;
      context.fillStyle = '#a98af755';
      context.fillRect(x, y, w, h);
      context.strokeStyle = '#a98af7';
      context.lineWidth = 2;
      context.strokeRect(x, y, w, h);
    }
    context.restore();
  }

  /** Composes the preview and sizes it to the largest box of the paper's ratio that fits. */
  function renderPreview() {
    const preview = /** @type {HTMLCanvasElement} */ ($('preview'));
    preview.hidden = !state.selected;
    if (!state.selected) return;
    compose(preview, false);
    const workspace = $('workspace');
    const style = getComputedStyle(workspace);
    const room = {
      width: workspace.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight),
      height: workspace.clientHeight - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom),
    };
    const paperWidth = state.selected.image.naturalWidth;
    const paperHeight = state.selected.image.naturalHeight;
    const s = Math.max(0, Math.min(room.width / paperWidth, room.height / paperHeight));
    const width = `${Math.max(1, Math.floor(paperWidth * s))}px`;
    const height = `${Math.max(1, Math.floor(paperHeight * s))}px`;
    if (preview.style.width !== width) preview.style.width = width;
    if (preview.style.height !== height) preview.style.height = height;
  }

  page.feature('compose', { render: renderPreview });
  page.provide({ compose });
})();
