#include "overlay.hpp"

namespace qzv::shell {

// The page's side of the overlay. It runs in every station page, evaluated as
// "(<this>)(<state>);", so it holds block comments only: a line comment would
// swallow the call appended behind the last line.
const char* const UPDATE_OVERLAY_SCRIPT = R"JS(function (state) {
  /* One box at the bottom centre of the page with the update's state. Returns
     the text shown, "gone" after removing the box, or "nohost" when the page
     has neither body nor root element. The box never takes a click, fades
     while the pointer (or, during the download, a focused field) is on it,
     and moves up above the page's warning lines. */
  var ID = 'qzv-update-overlay';
  var GREEN = '#2fe02f', RED = '#ff4d4d';
  var FADED = '0.12', FULL = '1';
  var NEAR = 6, BOTTOM = 14, GAP = 4, MAX_LIFTS = 8, VERSION_MAX = 40, NARROW_BELOW = 700;
  var WARNINGS = '.tr-bracket-note, #ladderNote.blocked';
  var DASH = ' \u2013 ', ELLIPSIS = '\u2026';
  var EVENTS = ['mousemove', 'mousedown', 'mouseout', 'focusin', 'focusout'];
  var doc = document;
  var s = (state !== null && typeof state === 'object') ? state : {};
  var phase = s.phase;
  var box = doc.getElementById(ID);

  if (phase === 'gone') {
    if (box && box.parentNode) box.parentNode.removeChild(box);
    var old = doc.qzvUpdatePeek;
    if (old && typeof old.remove === 'function') {
      try { old.remove(); } catch (e) { /* nothing left to undo */ }
    }
    return 'gone';
  }

  var host = doc.body || doc.documentElement;
  if (!host) return 'nohost';

  if (box && !(box.firstChild && box.lastChild && box.firstChild !== box.lastChild && box.lastChild.firstChild)) {
    /* Not our shape any more: start again. */
    if (box.parentNode) box.parentNode.removeChild(box);
    box = null;
  }
  if (!box) {
    box = doc.createElement('div');
    box.id = ID;
    box.setAttribute('role', 'status');
    box.setAttribute('aria-live', 'polite');
    var bs = box.style;
    bs.position = 'fixed';
    bs.left = '50%';
    bs.transform = 'translateX(-50%)';
    bs.bottom = BOTTOM + 'px';
    bs.zIndex = '2147483647';
    bs.pointerEvents = 'none';
    bs.boxSizing = 'border-box';
    bs.maxWidth = 'calc(100vw - 32px)';
    bs.background = '#0b0e13';
    bs.color = '#e8ecf1';
    bs.border = '1px solid ' + GREEN;
    bs.borderRadius = '8px';
    bs.font = '12px "Segoe UI", system-ui, sans-serif';
    bs.lineHeight = '1.35';
    bs.textAlign = 'center';
    bs.boxShadow = '0 6px 24px rgba(0, 0, 0, .55)';
    var t = doc.createElement('div');
    var tr = doc.createElement('div');
    tr.style.height = '4px';
    tr.style.borderRadius = '2px';
    tr.style.background = '#1d232c';
    tr.style.overflow = 'hidden';
    var b = doc.createElement('div');
    b.style.height = '100%';
    b.style.width = '0%';
    b.style.background = GREEN;
    tr.appendChild(b);
    box.appendChild(t);
    box.appendChild(tr);
    host.appendChild(box);
  }
  var textEl = box.firstChild, track = box.lastChild, bar = track.firstChild;

  /* Layout by the inner width; a width that cannot be read counts as wide. */
  var w = window.innerWidth;
  var narrow = typeof w === 'number' && isFinite(w) && w > 0 && w < NARROW_BELOW;
  box.style.minWidth = narrow ? '0' : '300px';
  box.style.padding = narrow ? '4px 10px' : '8px 14px';
  textEl.style.whiteSpace = narrow ? 'nowrap' : 'normal';
  textEl.style.overflow = narrow ? 'hidden' : 'visible';
  textEl.style.textOverflow = narrow ? 'ellipsis' : 'clip';
  track.style.marginTop = narrow ? '4px' : '6px';

  /* The version comes from an unsigned manifest: plain text, 40 characters at most. */
  var v = (s.version === null || s.version === undefined) ? '' : String(s.version);
  v = Array.from(v).slice(0, VERSION_MAX).join('');
  function finite(x) { return typeof x === 'number' && isFinite(x); }
  function mb(x) { return finite(x) && x > 0 ? (x / 1048576).toFixed(1) : '0.0'; }
  var text, width = 100, colour = GREEN;
  if (phase === 'download') {
    var known = ('pct' in s) && finite(s.pct) && finite(s.total) && s.total > 0;
    if (known) {
      var p = Math.min(100, Math.max(0, Math.floor(s.pct)));
      var sizes = ' % (' + mb(s.got) + ' / ' + mb(s.total) + ' MB)';
      text = narrow ? 'Update ' + v + DASH + p + sizes
                    : 'Update ' + v + DASH + 'downloading ' + p + sizes + DASH + 'the station restarts when done';
      width = p;
    } else {
      text = narrow ? 'Update ' + v + DASH + mb(s.got) + ' MB'
                    : 'Update ' + v + DASH + 'downloading ' + mb(s.got) + ' MB' + DASH + 'the station restarts when done';
      width = null;
    }
  } else if (phase === 'verify') {
    text = 'Update ' + v + DASH + 'verifying' + ELLIPSIS;
  } else if (phase === 'install') {
    text = narrow ? 'Update ' + v + DASH + 'installing, restarting' + ELLIPSIS
                  : 'Update ' + v + DASH + 'installing, the station restarts now';
  } else {
    text = narrow ? 'Update failed' + DASH + 'station keeps running'
                  : 'Update failed' + DASH + 'the station keeps running, next try at the next start';
    colour = RED;
  }
  box.style.borderColor = colour;
  textEl.textContent = text;
  bar.style.background = colour;
  bar.style.width = (width === null ? 0 : width) + '%';
  /* Hidden, not removed: the box keeps its height when the size becomes known. */
  track.style.visibility = width === null ? 'hidden' : 'visible';

  /* Placement: never over a warning line of the page. */
  var lift = BOTTOM;
  box.style.bottom = BOTTOM + 'px';
  try {
    var ih = window.innerHeight;
    var lines = [];
    if (typeof ih === 'number' && ih > 0) {
      var found = doc.querySelectorAll(WARNINGS);
      for (var i = 0; i < found.length; i++) {
        if (!/\S/.test(found[i].textContent || '')) continue;
        var range = doc.createRange();
        range.selectNodeContents(found[i]);
        var lr = range.getBoundingClientRect();
        if (lr.width > 0 && lr.height > 0) lines.push(lr);
      }
    }
    if (lines.length) {
      var br = box.getBoundingClientRect();
      var h = br.height, bottom = br.bottom;
      for (var n = 0; n < MAX_LIFTS && h > 0; n++) {
        var edge = bottom - (lift - BOTTOM);
        var top = null;
        for (var k = 0; k < lines.length; k++) {
          var L = lines[k];
          if (L.left < br.right && br.left < L.right && L.top < edge && edge - h < L.bottom) {
            if (top === null || L.top < top) top = L.top;
          }
        }
        if (top === null) break;
        var next = BOTTOM + Math.ceil(bottom - top + GAP);
        if (bottom - (next - BOTTOM) - h < ih / 2) break;
        lift = next;
      }
    }
  } catch (e) {
    lift = BOTTOM;
  }
  box.style.bottom = lift + 'px';

  /* Fading: the page record and its listeners, once per document. */
  var rec = doc.qzvUpdatePeek;
  if (!rec && typeof doc.addEventListener === 'function') {
    rec = {
      px: null, py: null, focus: doc.activeElement, boxRect: null, fieldRect: null, size: null, allow: false
    };
    var isField = function (el) {
      if (!el) return false;
      var name = String(el.tagName || '').toUpperCase();
      return name === 'INPUT' || name === 'SELECT' || name === 'TEXTAREA' || el.isContentEditable === true;
    };
    var plain = function (r) {
      return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height };
    };
    rec.fade = function (measure) {
      var el = doc.getElementById(ID);
      if (!el) return;
      var seen = false;
      try {
        var size = window.innerWidth + 'x' + window.innerHeight;
        if (measure || !rec.boxRect || rec.size !== size) {
          rec.boxRect = plain(el.getBoundingClientRect());
          rec.fieldRect = isField(rec.focus) ? plain(rec.focus.getBoundingClientRect()) : null;
          rec.size = size;
        }
        var R = rec.boxRect;
        if (typeof rec.px === 'number' && typeof rec.py === 'number') {
          seen = rec.px >= R.left - NEAR && rec.px <= R.right + NEAR && rec.py >= R.top - NEAR && rec.py <= R.bottom + NEAR;
        }
        var F = rec.fieldRect;
        if (!seen && rec.allow && F && F.width > 0 && F.height > 0) {
          seen = F.left < R.right && R.left < F.right && F.top < R.bottom && R.top < F.bottom;
        }
      } catch (e) {
        seen = false;
      }
      var op = seen ? FADED : FULL;
      if (el.style.opacity !== op) el.style.opacity = op;
    };
    var pointer = function (e) {
      try { rec.px = e.clientX; rec.py = e.clientY; rec.fade(false); } catch (x) { rec.px = null; }
    };
    var left = function (e) {
      try { if (!e.relatedTarget) { rec.px = null; rec.py = null; rec.fade(false); } } catch (x) { rec.px = null; }
    };
    var focused = function (e) {
      try { rec.focus = e.target; rec.fade(true); } catch (x) { rec.px = null; }
    };
    var blurred = function (e) {
      try { rec.focus = e.relatedTarget || null; rec.fade(true); } catch (x) { rec.px = null; }
    };
    var handlers = [pointer, pointer, left, focused, blurred];
    for (var j = 0; j < EVENTS.length; j++) doc.addEventListener(EVENTS[j], handlers[j], true);
    rec.remove = function () {
      for (var m = 0; m < EVENTS.length; m++) doc.removeEventListener(EVENTS[m], handlers[m], true);
      try { delete doc.qzvUpdatePeek; } catch (x) { /* refused: emptied below */ }
      if (doc.qzvUpdatePeek) doc.qzvUpdatePeek = undefined;
    };
    doc.qzvUpdatePeek = rec;
  }
  if (rec) {
    rec.allow = phase === 'download' || phase === 'verify';
    if (typeof rec.fade === 'function') rec.fade(true);
  }
  return text;
}
)JS";

}  // namespace qzv::shell
