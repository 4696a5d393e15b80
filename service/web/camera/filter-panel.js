// ---- Filter panel: look presets, built-in film LUTs and imported .cube files ---------------
// One choice is active at a time: a look preset or a LUT filter. Selecting is asynchronous
// (image decoding, store reads), so each selection takes a generation number and only the newest
// one takes effect. Imported .cube files live in this browser's IndexedDB library.
(() => {
  'use strict';
  const page = MireloCamera;
  const { state, $ } = page;

  const SELECTION_KEY = 'mirelo-lut-selection';
  const LIBRARY = 'mirelo-local-luts';
  const IMPORTED_SWATCH = ['#9983c8', '#373049'];

  /**
   * @typedef {{id: string, name: string, category: string, swatch: readonly string[], asset?: string,
   *   texture?: {grain: number, halo?: number, cool?: number}}} BundledLUT
   * @typedef {{id: string, name: string}} ImportedLUT
   */
  /** @type {readonly BundledLUT[]} */
  const bundledLUTs = [
    { id: 'portra-160', name: '暖柔肤 · Portra 160 NC', category: 'portrait', swatch: ['#eca98e', '#708a75'] },
    { id: 'pro-400h', name: '清透肤色 · Pro 400H', category: 'portrait', swatch: ['#eec9b3', '#668c7d'] },
    { id: 'astia-100f', name: '柔和人像 · ASTIA 100F 模拟', category: 'portrait', swatch: ['#eec4ac', '#9c7894'] },
    { id: 'film-warm', name: '暖色印相', category: 'film', asset: 'portra-160', texture: { grain: 5.5, halo: 27 }, swatch: ['#eab888', '#836750'] },
    { id: 'film-night', name: '冷调夜景', category: 'film', asset: 'ektachrome-100', texture: { grain: 6, halo: 23, cool: 15 }, swatch: ['#ad9fbe', '#24355f'] },
    { id: 'film-silver', name: '银盐黑白', category: 'film', asset: 'tri-x-400', texture: { grain: 9 }, swatch: ['#eeeae7', '#28252b'] },
    { id: 'kodachrome-64', name: '复古 · Kodachrome 64', category: 'film', swatch: ['#d69a52', '#5f493d'] },
    { id: 'ektachrome-100', name: '鲜明 · Ektachrome 100', category: 'film', swatch: ['#edb586', '#375a83'] },
    { id: 'hp5-400', name: '普通黑白 · HP5 400', category: 'mono', swatch: ['#dfdfdf', '#4a4a4a'] },
    { id: 'tri-x-400', name: '经典黑白 · Tri-X 400', category: 'mono', swatch: ['#fff', '#181818'] },
  ];
  const categories = [['regular', '常规'], ['portrait', '人像'], ['film', '胶片'], ['mono', '黑白'], ['custom', '自定义']];

  /** @type {ImportedLUT[]} */
  let library = [];
  let shownCategory = 'regular';
  let generation = 0;
  // The restore at load yields to a choice the operator made first.
  let operatorChose = false;

  /** @param {number} value */
  const percent = (value) => Math.min(100, Math.max(0, Math.round(value)));

  function readSelection() {
    try {
      const stored = JSON.parse(page.readStorage(SELECTION_KEY) || 'null');
      return stored && typeof stored === 'object' ? stored : {};
    } catch {
      return {};
    }
  }

  function storeSelection() {
    page.writeStorage(SELECTION_KEY, JSON.stringify({ id: state.filter ? state.filter.id : '', strength: state.lutStrength }));
  }

  /** @param {string} text */
  const showStatus = (text) => page.putText('lutStatus', text);

  // ---- The library of imported LUTs -------------------------------------------------------------
  /** @type {Promise<IDBDatabase> | null} */
  let opening = null;

  function openLibrary() {
    opening ??= new Promise((resolve, reject) => {
      const request = indexedDB.open(LIBRARY, 1);
      request.onupgradeneeded = () => {
        request.result.createObjectStore('files', { keyPath: 'id' });
        request.result.createObjectStore('contents');
      };
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => reject(request.error || new Error('滤镜存储不可用'));
      request.onblocked = () => reject(new Error('滤镜存储不可用'));
    });
    // A library that failed to open is tried again next time.
    opening.catch(() => { opening = null; });
    return opening;
  }

  /**
   * One transaction over both stores: `list` the files, `read` one text, `put` a file and its
   * text, `delete` both. Settles when the transaction completes.
   * @param {'list' | 'read' | 'put' | 'delete'} method @param {any} [value] @param {string} [contents]
   * @returns {Promise<any>}
   */
  async function lutFiles(method, value, contents) {
    const db = await openLibrary();
    return new Promise((resolve, reject) => {
      const transaction = db.transaction(['files', 'contents'], method === 'list' || method === 'read' ? 'readonly' : 'readwrite');
      const files = transaction.objectStore('files');
      const texts = transaction.objectStore('contents');
      /** @type {IDBRequest | null} */
      let request = null;
      if (method === 'list') request = files.getAll();
      else if (method === 'read') request = texts.get(value);
      else if (method === 'put') {
        files.put(value);
        texts.put(contents, value.id);
      } else {
        files.delete(value);
        texts.delete(value);
      }
      transaction.oncomplete = () => resolve(request ? request.result : undefined);
      const fail = () => reject(transaction.error || new Error('滤镜存储不可用'));
      transaction.onabort = fail;
      transaction.onerror = fail;
    });
  }

  // ---- The panel ------------------------------------------------------------------------------
  /** @param {string} id */
  const bundled = (id) => bundledLUTs.find((filter) => filter.id === id);
  /** @param {string} id */
  const imported = (id) => library.find((file) => file.id === id);

  /** The id whose choice shows pressed: the active LUT filter, else the look preset. */
  const activeId = () => (state.filter ? state.filter.id : state.look.preset);

  /** @param {string} category */
  function choicesOf(category) {
    if (category === 'custom') return library.map((file) => ({ id: file.id, name: file.name, swatch: IMPORTED_SWATCH }));
    return [...MireloLooks.presets.filter((preset) => preset.category === category), ...bundledLUTs.filter((filter) => filter.category === category)];
  }

  /** @param {string} category */
  function showFilterCategory(category) {
    shownCategory = category;
    for (const button of $('filterCategories').children) {
      button.setAttribute('aria-pressed', String(/** @type {HTMLElement} */ (button).dataset.category === category));
    }
    const buttons = choicesOf(category).map(({ id, name, swatch }) => {
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'filterChoice';
      button.dataset.filter = id;
      button.title = name;
      const chip = document.createElement('span');
      chip.className = 'swatch';
      chip.style.background = `linear-gradient(135deg, ${swatch[0]}, ${swatch[1]})`;
      const label = document.createElement('span');
      label.className = 'choiceName';
      label.textContent = name;
      button.append(chip, label);
      button.addEventListener('click', () => {
        operatorChose = true;
        selectFilter(id);
      });
      return button;
    });
    $('filterChoices').replaceChildren(...buttons);
    page.setHidden('customEmpty', category !== 'custom' || library.length > 0);
    showFilterState();
  }

  /** Pressed choice, strength box and the removal button, from the active filter. */
  function showFilterState() {
    const active = activeId();
    for (const button of $('filterChoices').children) {
      const pressed = String(/** @type {HTMLElement} */ (button).dataset.filter === active);
      if (button.getAttribute('aria-pressed') !== pressed) button.setAttribute('aria-pressed', pressed);
    }
    const strength = state.filter ? state.lutStrength : state.look.presetStrength;
    page.setHidden('lutStrengthBox', !state.filter && state.look.preset === 'original');
    const slider = /** @type {HTMLInputElement} */ ($('lutStrength'));
    if (Number(slider.value) !== strength) slider.value = String(strength);
    page.putText('lutStrengthValue', `${strength}%`);
    page.setDisabled('lutStrengthDown', strength <= 0);
    page.setDisabled('lutStrengthUp', strength >= 100);
    page.setHidden('removeLUT', !(state.filter && imported(state.filter.id)));
  }

  /**
   * Makes a look preset, a built-in LUT filter or an imported LUT the active choice; `parsed` is
   * an imported LUT's table when the caller has it already.
   * @param {string} id @param {ReturnType<typeof MireloLUT.parseCube>} [parsed]
   */
  async function selectFilter(id, parsed) {
    const mine = ++generation;
    showStatus('');
    try {
      const filter = bundled(id);
      const file = imported(id);
      if (filter || file) {
        showStatus('正在读取滤镜…');
        let lut = parsed;
        if (!lut) {
          lut = filter ? await MireloLUT.loadHald(`/assets/luts/${filter.asset || filter.id}.png`)
            : MireloLUT.parseCube(await lutFiles('read', id));
        }
        if (mine !== generation) return;
        state.filter = { id, lut, texture: filter && filter.texture ? filter.texture : null };
        state.look.preset = 'original';
      } else {
        state.filter = null;
        state.look = MireloLooks.cleanLook({ ...state.look, preset: id });
      }
      showStatus('');
      storeSelection();
      showFilterState();
      page.emit('look-changed', {});
    } catch (error) {
      if (mine === generation) showStatus((error instanceof Error && error.message) || '无法读取滤镜');
    }
  }

  /** @param {number} value */
  function changeFilterStrength(value) {
    const strength = percent(value);
    if (state.filter) {
      state.lutStrength = strength;
      storeSelection();
      page.render();
    } else {
      state.look.presetStrength = strength;
      page.emit('look-changed', {});
    }
    showFilterState();
  }

  /** @param {FileList | File[]} chosen */
  async function importLUTs(chosen) {
    const button = /** @type {HTMLButtonElement} */ ($('addLUT'));
    button.disabled = true;
    operatorChose = true;
    const failures = [];
    /** @type {{id: string, lut: ReturnType<typeof MireloLUT.parseCube>} | null} */
    let last = null;
    let added = 0;
    try {
      for (const file of chosen) {
        try {
          if (!/\.cube$/i.test(file.name) || file.size > MireloLUT.maxFileBytes) throw new Error('请选择 24 MB 以内的 .cube 文件');
          const text = await file.text();
          const lut = MireloLUT.parseCube(text);
          const record = { id: `user-lut-${crypto.randomUUID()}`, name: file.name.replace(/\.cube$/i, '') };
          await lutFiles('put', record, text);
          library.push(record);
          last = { id: record.id, lut };
          added += 1;
        } catch (error) {
          failures.push(`${file.name}：${page.messageOf(error)}`);
        }
      }
      if (last) {
        showFilterCategory('custom');
        await selectFilter(last.id, last.lut);
      }
      showStatus([...(added ? [`已导入 ${added} 款 LUT`] : []), ...failures].join('。'));
    } finally {
      button.disabled = false;
      /** @type {HTMLInputElement} */ ($('lutFileInput')).value = '';
    }
  }

  async function removeLUT() {
    const file = state.filter && imported(state.filter.id);
    if (!file || !window.confirm(`从本机 LUT 库移除「${file.name}」？`)) return;
    try {
      await lutFiles('delete', file.id);
    } catch {
      showStatus('无法移除 LUT');
      return;
    }
    library = library.filter((entry) => entry.id !== file.id);
    if (state.filter && state.filter.id === file.id) await selectFilter('original');
    showFilterCategory(shownCategory);
  }

  /** At load: the stored strength, the library, then the stored filter unless one was chosen. */
  async function restoreLUTLibrary() {
    const stored = readSelection();
    try {
      library = await lutFiles('list');
    } catch {
      showStatus('无法打开本机 LUT 库');
    }
    showFilterCategory(shownCategory);
    const id = typeof stored.id === 'string' ? stored.id : '';
    if (operatorChose || !id) return;
    const filter = bundled(id);
    if (!filter && !imported(id)) return;
    showFilterCategory(filter ? filter.category : 'custom');
    await selectFilter(id);
  }

  function wire() {
    const stored = readSelection();
    if (typeof stored.strength === 'number' && Number.isFinite(stored.strength)) state.lutStrength = percent(stored.strength);
    for (const [category, name] of categories) {
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'filterCategory';
      button.dataset.category = category;
      button.textContent = name;
      button.addEventListener('click', () => showFilterCategory(category));
      $('filterCategories').append(button);
    }
    const preset = MireloLooks.presets.find((entry) => entry.id === state.look.preset);
    showFilterCategory(preset ? preset.category : 'regular');
    const slider = /** @type {HTMLInputElement} */ ($('lutStrength'));
    slider.addEventListener('input', () => changeFilterStrength(Number(slider.value)));
    $('lutStrengthDown').addEventListener('click', () => changeFilterStrength(Number(slider.value) - 5));
    $('lutStrengthUp').addEventListener('click', () => changeFilterStrength(Number(slider.value) + 5));
    const chooser = /** @type {HTMLInputElement} */ ($('lutFileInput'));
    $('addLUT').addEventListener('click', () => chooser.click());
    chooser.addEventListener('change', () => { if (chooser.files && chooser.files.length) importLUTs([...chooser.files]); });
    $('removeLUT').addEventListener('click', removeLUT);
  }

  page.feature('filters', { wire, start: restoreLUTLibrary });
})();
