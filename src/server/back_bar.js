// Added by the main window to the identity providers' pages: a fixed bar whose link, or Escape
// outside a text field, leads back to the application. Native code fills in the application's
// address.
(function () {
  if (document.getElementById('__velkora_back')) return;
  const appUrl = __APP_URL__;
  const bar = document.createElement('div');
  bar.id = '__velkora_back';
  bar.setAttribute('role', 'navigation');
  bar.style.cssText = "position:fixed;top:0;left:0;right:0;z-index:2147483647;height:34px;display:flex;align-items:center;padding:0 14px;background:#161616;border-bottom:1px solid rgba(255,255,255,0.08);font:500 12.5px -apple-system,BlinkMacSystemFont,'Segoe UI',sans-serif;";
  const link = document.createElement('a');
  link.href = appUrl;
  link.textContent = '\u2190 Back to Velkora';
  link.style.cssText = 'color:#e8e6e3;text-decoration:none;';
  bar.appendChild(link);
  document.documentElement.appendChild(bar);
  if (document.body) document.body.style.marginTop = '34px';
  document.addEventListener('keydown', function (event) {
    if (event.key !== 'Escape' || event.defaultPrevented) return;
    const active = document.activeElement;
    if (active && (active.tagName === 'INPUT' || active.tagName === 'TEXTAREA' || active.isContentEditable)) return;
    window.location.href = appUrl;
  });
})();
