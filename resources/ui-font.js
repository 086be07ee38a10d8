// Adds the application's label face to the page's font set, once per page, in the top frame
// only. The page's own fonts and styles are left alone; any failure keeps the system fonts.
(() => {
  try {
    if (window.top !== window || window.__rivEvaderSuisseFont !== undefined) return;
    if (typeof FontFace !== "function" || !document.fonts) return;
    const bytes = new Uint8Array(__KIV_STUDIO_UI_FONT_BYTES__);
    const face = new FontFace("Kiv Studio Suisse", bytes.buffer, {
      style: "normal",
      weight: "500",
      display: "swap",
    });
    document.fonts.add(face);
    window.__rivEvaderSuisseFont = face;
    face.load().catch(() => {
      try {
        document.fonts.delete(face);
        delete window.__rivEvaderSuisseFont;
      } catch (_) {}
    });
  } catch (_) {}
})();
