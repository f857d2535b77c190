// Clicks on links that would leave the application (target "_blank", or Ctrl/Shift held) go to
// the system's handler when they are web, mail or telephone addresses; everything else keeps the
// web view's own behaviour. The command's outcome is not awaited.
(function () {
  var schemes = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    var path = event.composedPath();
    var link = null;
    for (var i = 0; i < path.length; i++) {
      var name = path[i] && path[i].nodeName;
      if (typeof name === 'string' && name.toUpperCase() === 'A') {
        link = path[i];
        break;
      }
    }
    if (!link || !link.href) return;
    if (!(link.target === '_blank' || event.ctrlKey || event.shiftKey)) return;
    var url;
    try {
      url = new URL(link.href);
    } catch (e) {
      return;
    }
    if (schemes.indexOf(url.protocol) === -1) return;
    event.preventDefault();
    window.__VELKORA_IPC__.invoke('plugin:opener|open_url', { url: url.href }).catch(function () {});
  });
})();
