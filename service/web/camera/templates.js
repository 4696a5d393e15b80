// ---- Slots of the selected paper ------------------------------------------------------------
// Detected windows, hand-drawn regions, two-up groups and the per-paper settings that bring them
// back when the same paper is selected again.
(() => {
  'use strict';
  const page = MireloCamera;
  const { state, $ } = page;

  const MAX_SLOTS = 24;
  const MIN_REGION = 20;

  /** @type {{kind: string, groups: Slot[][]} | null} the two-up groups of the slots, if they form two */
  let pairedLayout = null;

  /** Settings key of the selected paper: event, paper id and size, so a changed image starts anew. */
  function templateKey() {
    const paper = /** @type {Paper} */ (state.selected);
    const image = paper.image;
    return 'mirelo-template-v2:' + JSON.stringify([page.eventId, paper.id, image.naturalWidth, image.naturalHeight]);
  }

  function readLayout() {
    try {
      const value = JSON.parse(page.readStorage(templateKey()) || 'null');
      return value && typeof value === 'object' && !Array.isArray(value) ? value : null;
    } catch {
      return null;
    }
  }

  /** @typedef {{x: number, y: number, w: number, h: number, over?: boolean}} Region */
  /** @param {Region} region */
  function addManualSlot(region) {
    const slot = /** @type {Slot} */ ({
      x: region.x, y: region.y, w: region.w, h: region.h,
      mask: new Uint8Array(region.w * region.h).fill(255),
      manual: true, over: region.over === true, shotIndex: 0, safeAreas: {},
    });
    state.slots.push(slot);
    return slot;
  }

  /** @param {any} region @param {number} width @param {number} height @returns {region is Region} */
  function isValidRegion(region, width, height) {
    return region && [region.x, region.y, region.w, region.h].every(Number.isInteger) &&
      region.x >= 0 && region.y >= 0 && region.w >= MIN_REGION && region.h >= MIN_REGION &&
      region.x + region.w <= width && region.y + region.h <= height;
  }

  function duplicateBox() {
    return /** @type {HTMLInputElement} */ (document.querySelector('#layoutOptions .duplicateControl input'));
  }

  const fitMode = () => /** @type {HTMLSelectElement} */ ($('fitMode'));
  const autoTemplate = () => /** @type {HTMLButtonElement} */ ($('autoTemplate'));

  /** Gives each slot the shot that fills it; a ticked two-up layout shares shots across groups. */
  function setShotGroups() {
    state.slots.forEach((slot, index) => { slot.shotIndex = index; });
    if (duplicateBox().checked && pairedLayout) {
      for (const group of pairedLayout.groups) group.forEach((slot, index) => { slot.shotIndex = index; });
    }
  }

  function updateShotGroups(enabled = duplicateBox().checked) {
    const image = state.selected?.image;
    pairedLayout = image ? MireloTemplates.duplicateLayout(state.slots, image.naturalWidth, image.naturalHeight) : null;
    const control = /** @type {HTMLElement} */ (duplicateBox().closest('.duplicateControl'));
    control.hidden = !pairedLayout;
    duplicateBox().checked = Boolean(pairedLayout && enabled);
    /** @type {HTMLElement} */ (control.querySelector('.duplicateCaption')).textContent =
      pairedLayout?.kind === 'side-by-side' ? '左右双联复用同一组照片' : '上下两排复用同一组照片';
    setShotGroups();
  }

  /** Stores the manual regions, detection on/off, two-up and fit of the selected paper. */
  function saveLayout() {
    if (!state.selected) return;
    const settings = {
      regions: state.slots.filter((slot) => slot.manual).map(({ x, y, w, h, over }) => ({ x, y, w, h, over: over === true })),
      auto: state.slots.some((slot) => !slot.manual),
      duplicate: duplicateBox().checked,
      fit: fitMode().value === 'contain' ? 'contain' : 'cover',
    };
    try {
      localStorage.setItem(templateKey(), JSON.stringify(settings));
    } catch (error) {
      page.notice('此模板的设置未能保存：' + page.messageOf(error));
    }
  }

  /** @param {string} text */
  function setSlotInfo(text) {
    page.putText('slotInfo', text);
  }

  /** Redraws the slot list and the slot info. */
  function showLayout() {
    $('autoTemplate').hidden = state.slots.length > 0;
    $('advancedTemplate').hidden = state.slots.length === 0;
    const list = $('manualRegions');
    list.replaceChildren();
    state.slots.forEach((slot, index) => {
      if (!slot.manual) return;
      const number = index + 1;
      const row = document.createElement('div');
      row.className = 'regionRow';
      const title = document.createElement('span');
      title.textContent = `区域 ${number}`;
      const layer = document.createElement('select');
      layer.setAttribute('aria-label', `区域 ${number} 的照片图层`);
      layer.add(new Option('照片在模板下方', 'under'));
      layer.add(new Option('照片在模板上方', 'over'));
      layer.value = slot.over ? 'over' : 'under';
      layer.addEventListener('change', () => {
        slot.over = layer.value === 'over';
        saveLayout();
        page.render();
      });
      const remove = document.createElement('button');
      remove.type = 'button';
      remove.className = 'small ghost';
      remove.textContent = '移除';
      remove.setAttribute('aria-label', `移除区域 ${number}`);
      remove.addEventListener('click', () => {
        if (!page.canChangeGroup('移除区域')) return;
        state.slots = state.slots.filter((other) => other !== slot);
        updateShotGroups();
        page.actions.resetShots();
        saveLayout();
        showLayout();
      });
      row.append(title, layer, remove);
      list.append(row);
    });
    setSlotInfo(state.slots.length ? `${state.slots.length} 个窗口 · ${page.captureCount()} 次拍摄` : '未识别到封闭窗口，请手动框选');
  }

  /** Finds the slots of the selected paper, restoring its saved settings when asked. */
  /** @param {boolean} restore */
  async function detectTemplate(restore) {
    if (!state.selected || state.working) return;
    const paper = state.selected;
    state.working = true;
    page.updateActions();
    autoTemplate().disabled = true;
    setSlotInfo('正在识别透明窗口…');
    try {
      await page.wait(30);
      const settings = restore ? readLayout() : null;
      state.slots = [];
      pairedLayout = null;
      const image = paper.image;
      const width = image.naturalWidth;
      const height = image.naturalHeight;
      try {
        if (!settings || settings.auto !== false) {
          const canvas = document.createElement('canvas');
          canvas.width = width;
          canvas.height = height;
          const context = page.context2d(canvas, { willReadFrequently: true });
          context.drawImage(image, 0, 0);
          const pixels = context.getImageData(0, 0, width, height).data;
          const found = /** @type {Slot[]} */ (MireloTemplates.detect(pixels, width, height));
          for (const slot of found) Object.assign(slot, { manual: false, over: false, shotIndex: 0, safeAreas: {} });
          state.slots = found;
        }
      } catch (error) {
        // The guard has been passed: the shots of the former windows go, as on success.
        state.slots = [];
        updateShotGroups(false);
        page.actions.resetShots();
        showLayout();
        throw error;
      }
      const regions = Array.isArray(settings?.regions) ? settings.regions.slice(0, MAX_SLOTS) : [];
      for (const region of regions) if (isValidRegion(region, width, height)) addManualSlot(region);
      fitMode().value = settings?.fit === 'contain' ? 'contain' : 'cover';
      const duplicate = typeof settings?.duplicate === 'boolean' ? settings.duplicate : !state.slots.some((slot) => slot.manual);
      updateShotGroups(duplicate);
      page.actions.resetShots();
      showLayout();
      if (!restore) saveLayout();
    } finally {
      state.working = false;
      autoTemplate().disabled = false;
      page.updateActions();
      page.render();
    }
  }

  // ---- Manual region mode ---------------------------------------------------------------------
  function leaveManual() {
    state.manual = false;
    state.drag = null;
    state.dragEnd = null;
    document.body.classList.remove('manualMode');
    $('manualBar').hidden = true;
  }

  function enterManual() {
    if (!state.selected) {
      page.notice('请先选择或导入相纸');
      return;
    }
    if (!page.canChangeGroup('编辑相纸区域')) return;
    page.actions.resetShots();
    state.manual = true;
    document.body.classList.add('manualMode');
    $('manualBar').hidden = false;
    window.MireloUI?.settings(false);
    page.updateActions();
    page.render();
  }

  function finishManual() {
    leaveManual();
    page.updateActions();
    page.render();
    window.MireloUI?.settings(true);
    /** @type {HTMLDetailsElement} */ ($('paperSettings')).open = true;
    /** @type {HTMLDetailsElement} */ ($('layoutOptions')).open = true;
  }

  /** A pointer position on the preview in paper pixels, clamped to the paper. */
  /** @param {PointerEvent} event @returns {Point} */
  function paperPoint(event) {
    const box = $('preview').getBoundingClientRect();
    const { naturalWidth: width, naturalHeight: height } = /** @type {Paper} */ (state.selected).image;
    /** @param {number} value @param {number} limit */
    const clamp = (value, limit) => Math.min(limit, Math.max(0, value));
    return {
      x: clamp((event.clientX - box.left) / box.width * width, width),
      y: clamp((event.clientY - box.top) / box.height * height, height),
    };
  }

  function finishDrag() {
    const start = state.drag;
    const end = state.dragEnd;
    state.drag = null;
    state.dragEnd = null;
    if (!start || !end) return;
    const region = {
      x: Math.round(Math.min(start.x, end.x)),
      y: Math.round(Math.min(start.y, end.y)),
      w: Math.round(Math.abs(end.x - start.x)),
      h: Math.round(Math.abs(end.y - start.y)),
      over: false,
    };
    if (region.w < MIN_REGION || region.h < MIN_REGION) return;
    if (state.slots.length >= MAX_SLOTS) {
      page.notice(`最多可设置 ${MAX_SLOTS} 个窗口`);
      return;
    }
    addManualSlot(region);
    updateShotGroups();
    page.actions.resetShots();
    saveLayout();
    showLayout();
  }

  function clearSlots() {
    if (!state.selected || state.slots.length === 0) return;
    if (!page.canChangeGroup('清空区域')) return;
    if (!window.confirm('清空这张相纸的所有区域？')) return;
    state.slots = [];
    updateShotGroups(false);
    page.actions.resetShots();
    saveLayout();
    showLayout();
  }

  /** Detects anew, dropping manual regions: the paper returns to its detected windows. */
  async function reidentify() {
    if (!state.selected || !page.canChangeGroup('重新识别')) return;
    if (state.slots.some((slot) => slot.manual) && !window.confirm('重新识别会清除这张相纸的手动区域，继续吗？')) return;
    leaveManual();
    try {
      await detectTemplate(false);
    } catch (error) {
      page.fail(error, 'slot detection');
    }
  }

  function wire() {
    const control = document.createElement('label');
    control.className = 'duplicateControl';
    control.hidden = true;
    const box = document.createElement('input');
    box.type = 'checkbox';
    const caption = document.createElement('span');
    caption.className = 'duplicateCaption';
    caption.textContent = '上下两排复用同一组照片';
    control.append(box, caption);
    $('layoutOptions').append(control);
    box.addEventListener('change', () => {
      if (!page.canChangeGroup('更改双联设置')) {
        box.checked = !box.checked;
        return;
      }
      setShotGroups();
      page.actions.resetShots();
      saveLayout();
      showLayout();
    });

    $('manualButton').addEventListener('click', enterManual);
    $('finishManual').addEventListener('click', finishManual);
    $('autoTemplate').addEventListener('click', reidentify);
    $('reidentify').addEventListener('click', reidentify);
    $('clearSlots').addEventListener('click', clearSlots);
    $('fitMode').addEventListener('change', () => {
      if (state.selected) saveLayout();
      page.render();
    });
    $('mirror').addEventListener('click', () => {
      state.mirrored = !state.mirrored;
      $('mirror').setAttribute('aria-pressed', String(state.mirrored));
      page.putLabel('mirror', state.mirrored ? '镜像：开' : '镜像：关');
      page.render();
    });

    const preview = $('preview');
    preview.addEventListener('pointerdown', (event) => {
      if (!state.manual || !state.selected || !event.isPrimary || event.button !== 0) return;
      preview.setPointerCapture(event.pointerId);
      state.drag = paperPoint(event);
      state.dragEnd = state.drag;
      page.render();
    });
    preview.addEventListener('pointermove', (event) => {
      if (!state.manual || !state.drag) return;
      state.dragEnd = paperPoint(event);
      page.render();
    });
    preview.addEventListener('pointerup', (event) => {
      if (!state.manual || !state.drag) return;
      state.dragEnd = paperPoint(event);
      finishDrag();
      page.render();
    });
    preview.addEventListener('pointercancel', () => {
      state.drag = null;
      state.dragEnd = null;
      page.render();
    });
  }

  /** Paper readiness: ready once the selected paper has a slot. */
  function showPaperReadiness() {
    page.showReadiness('readyPaper', state.slots.length > 0, state.selected ? '待设置' : '待选择');
  }

  page.feature('slots', { wire, controls: showPaperReadiness });
  page.provide({ detectTemplate });
  // Another paper ends the region drawing on the old one.
  page.on('paper-chosen', () => { leaveManual(); });
})();
