// The page runtime: applies the native side's ops to the DOM under #main,
// delegates events back to native by declarative rules, and runs native's
// scripts. Messages go to native through the "vovi" script message handler,
// one JSON text each. See PROTOCOL.md beside this library.
(function () {
  "use strict";
  if (window.__vovi) return;

  const SVG = "http://www.w3.org/2000/svg";
  const AsyncFunction = (async function () {}).constructor;
  const NON_BUBBLING = new Set(["focus", "blur", "scroll", "mouseenter", "mouseleave"]);
  const CAPTURE = new Set(["focus", "blur", "scroll"]);

  const nodes = new Map();      // id -> Node
  const listeners = new Map();  // id -> Map(type -> rules)
  const delegated = new Set();  // event types with a listener on #main
  const blocks = new Map();     // id -> [[nodes of block 0], [nodes of block 1], ...]
  const files = new Map();      // fid -> File
  let nextFid = 1;
  let root = null;
  // The node the last create or text op made: the attributes and the insert
  // that follow it in a batch name it without a lookup.
  let lastId = 0;
  let lastNode = null;

  function post(message) {
    window.webkit.messageHandlers.vovi.postMessage(JSON.stringify(message));
  }

  function main() {
    if (!root) root = document.getElementById("main");
    return root;
  }

  function forget(node) {
    if (node.__vovi_id !== undefined) {
      if (node.__vovi_id === lastId) { lastId = 0; lastNode = null; }
      nodes.delete(node.__vovi_id);
      listeners.delete(node.__vovi_id);
      blocks.delete(node.__vovi_id);
    }
    for (let c = node.firstChild; c; c = c.nextSibling) forget(c);
  }

  function parseBlock(parent, html) {
    const t = document.createElement("template");
    if (parent.namespaceURI === SVG) {
      t.innerHTML = "<svg>" + html + "</svg>";
      return Array.from(t.content.firstChild.childNodes);
    }
    t.innerHTML = html;
    return Array.from(t.content.childNodes);
  }

  function setHtml(node, index, html, count) {
    const id = node.__vovi_id;
    let list = blocks.get(id);
    if (!list) {
      for (let c = node.firstChild; c; c = c.nextSibling) forget(c);
      node.textContent = "";
      list = [];
      blocks.set(id, list);
    }
    if (html !== null) {
      while (list.length <= index) list.push([]);
      let anchor = null;
      for (let j = index + 1; j < list.length && !anchor; j++) if (list[j].length) anchor = list[j][0];
      for (const old of list[index]) old.remove();
      const fresh = parseBlock(node, html);
      for (const n of fresh) node.insertBefore(n, anchor);
      list[index] = fresh;
    }
    while (list.length > count) for (const old of list.pop()) old.remove();
  }

  function ensureDelegated(type) {
    if (delegated.has(type)) return;
    delegated.add(type);
    main().addEventListener(type, (event) => deliver(type, event), CAPTURE.has(type));
  }

  function matches(conditions, d) {
    if (!conditions) return false;
    for (const c of conditions) {
      let all = true;
      for (const k of Object.keys(c)) {
        if (k === "always") { all = all && c[k] === true; continue; }
        all = all && d[k] === c[k];
      }
      if (all) return true;
    }
    return false;
  }

  function keep(file) {
    const fid = nextFid++;
    files.set(fid, file);
    return { fid: fid, name: file.name, size: file.size, mime: file.type };
  }

  function data(type, event) {
    const t = event.target;
    if (event instanceof KeyboardEvent) {
      return { key: event.key, code: event.code, shift: event.shiftKey, ctrl: event.ctrlKey, alt: event.altKey,
               meta: event.metaKey, composing: event.isComposing, repeat: event.repeat };
    }
    if (type === "drop") {
      const dt = event.dataTransfer;
      return { files: dt ? Array.from(dt.files).map(keep) : [],
               uri_list: dt ? dt.getData("text/uri-list") : "", text: dt ? dt.getData("text/plain") : "" };
    }
    if (typeof DragEvent !== "undefined" && event instanceof DragEvent) return {};
    if (event instanceof MouseEvent) {
      return { button: event.button, x: event.clientX, y: event.clientY, shift: event.shiftKey,
               ctrl: event.ctrlKey, alt: event.altKey, meta: event.metaKey };
    }
    if (type === "change" && t && t.type === "file") return { files: Array.from(t.files || []).map(keep) };
    if (type === "input" || type === "change") return { value: t.value, checked: !!t.checked };
    return {};
  }

  function deliver(type, event) {
    let d = null;
    for (let node = event.target; node && node !== root; node = node.parentNode) {
      const rules = node.__vovi_id !== undefined && listeners.get(node.__vovi_id);
      const r = rules && rules.get(type);
      if (r) {
        if (d === null) d = data(type, event);
        if (!r.only || matches(r.only, d)) post({ t: "event", id: node.__vovi_id, type: type, d: d });
        if (matches(r.prevent, d)) event.preventDefault();
        if (matches(r.stop, d)) { event.stopPropagation(); break; }
      }
      if (NON_BUBBLING.has(type)) break;
    }
  }

  function need(id) {
    const n = nodes.get(id);
    if (!n) throw new Error("unknown node " + id);
    return n;
  }

  // The rarer ops (applyOps runs the others inline).
  function applyOp(op) {
    const id = op[1];
    switch (op[0]) {
      case 2: need(id).appendData(op[2]); return;
      case 4: if (op[2] === "value" || op[2] === "checked" || op[2] === "selected") need(id)[op[2]] = op[3]; return;
      case 5: setHtml(need(id), op[2], op[3], op[4]); return;
      case 7: { const n = need(id); n.remove(); forget(n); return; }
      case 8: {
        need(id);
        let m = listeners.get(id);
        if (!m) { m = new Map(); listeners.set(id, m); }
        m.set(op[2], op[3] || {});
        ensureDelegated(op[2]);
        return;
      }
      case 9: { const m = listeners.get(id); if (m) m.delete(op[2]); return; }
      case 10:
        for (const n of Array.from(main().childNodes)) { n.remove(); forget(n); }
        nodes.clear(); listeners.clear(); blocks.clear();
        lastId = 0; lastNode = null;
        return;
      default: throw new Error("unknown op " + op[0]);
    }
  }

  // A first batch is mostly creates, attributes, texts and inserts into
  // detached parents: those run inline in one loop, one DOM call each, which
  // the engine optimises as a whole far sooner than a call per op. One try
  // covers a run of ops: a failed op is logged and the run goes on after it.
  function applyOps(ops) {
    for (let i = 0; i < ops.length; i++) {
      try {
        for (; i < ops.length; i++) {
          const op = ops[i];
          const id = op[1];
          switch (op[0]) {
            case 0: {
              const n = op[3] === 1 ? document.createElementNS(SVG, op[2]) : document.createElement(op[2]);
              n.__vovi_id = id;
              nodes.set(id, n);
              lastId = id;
              lastNode = n;
              break;
            }
            case 1: {
              let n = nodes.get(id);
              if (n) {
                n.data = op[2];
              } else {
                n = document.createTextNode(op[2]);
                n.__vovi_id = id;
                nodes.set(id, n);
                lastId = id;
                lastNode = n;
              }
              break;
            }
            case 3: {
              const n = id === lastId ? lastNode : nodes.get(id);
              if (!n) throw new Error("unknown node " + id);
              if (op[3] === null) n.removeAttribute(op[2]); else n.setAttribute(op[2], op[3]);
              break;
            }
            case 6: {
              const n = id === lastId ? lastNode : nodes.get(id);
              const parent = op[2] === 0 ? main() : nodes.get(op[2]);
              if (!n || !parent) throw new Error("unknown node " + (n ? op[2] : id));
              if (op[3] === 0) parent.appendChild(n); else parent.insertBefore(n, need(op[3]));
              break;
            }
            default:
              applyOp(op);
          }
        }
      } catch (err) {
        console.error("vovi: op", JSON.stringify(ops[i]).slice(0, 200), "failed:", err);
      }
    }
  }

  function runEval(e) {
    let fn;
    try {
      fn = new AsyncFunction("vovi", e.src);
    } catch (err) {
      post({ t: "eval_error", e: e.e, message: String(err && err.message || err) });
      return;
    }
    const vovi = { send: (v) => post({ t: "reply", e: e.e, v: v === undefined ? null : v }) };
    fn(vovi).then(
      () => { if (e.done) post({ t: "eval_done", e: e.e }); },
      (err) => post({ t: "eval_error", e: e.e, message: String(err && err.message || err) }));
  }

  function toBase64(bytes) {
    let s = "";
    for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  }

  function escapeText(s, attr) {
    s = s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
    return attr ? s.replace(/"/g, "&quot;") : s;
  }

  function serialize(node) {
    if (node.nodeType === Node.TEXT_NODE) return escapeText(node.data, false);
    if (node.nodeType !== Node.ELEMENT_NODE) return "";
    const tag = node.namespaceURI === SVG ? node.localName : node.localName.toLowerCase();
    let out = "<" + tag;
    for (const a of node.attributes) out += " " + a.name + '="' + escapeText(a.value, true) + '"';
    if (tag === "input" || tag === "textarea" || tag === "select") {
      if (node.value) out += ' .value="' + escapeText(node.value, true) + '"';
      if (node.checked) out += " .checked";
    }
    out += ">";
    for (let c = node.firstChild; c; c = c.nextSibling) out += serialize(c);
    return out + "</" + tag + ">";
  }

  window.__vovi = Object.freeze({
    apply(patch) {
      applyOps(patch.ops);
      post({ t: "applied", seq: patch.seq });
      for (const e of patch.evals) runEval(e);
    },
    node(id) { return nodes.get(id) || null; },
    async readFile(fid, offset, length) {
      const file = files.get(fid);
      if (!file) throw new Error("No such file");
      const slice = file.slice(offset, offset + length);
      const bytes = new Uint8Array(await slice.arrayBuffer());
      return { b64: toBase64(bytes), eof: offset + bytes.length >= file.size };
    },
    releaseFile(fid) { files.delete(fid); },
    serialize() {
      let out = "";
      for (let c = main().firstChild; c; c = c.nextSibling) out += serialize(c);
      return out;
    },
  });

  function ready() { main(); post({ t: "ready" }); }
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", ready);
  else ready();
})();
