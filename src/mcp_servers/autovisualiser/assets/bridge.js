// The app side of the MCP Apps window-message protocol, shared by every
// visualiser page: handshake, tool input and results, host theming, size
// reports and teardown.
(function () {
  'use strict';

  var nextId = 1;
  var pending = {};
  var callbacks = { onData: null, onTheme: null, extractData: null };
  var appName = 'autovisualiser';
  var colourCache = {};
  var probe = null;

  function send(message) {
    window.parent.postMessage(message, '*');
  }

  function request(method, params) {
    var id = nextId++;
    return new Promise(function (resolve, reject) {
      pending[id] = { resolve: resolve, reject: reject };
      send({ jsonrpc: '2.0', id: id, method: method, params: params });
    });
  }

  function notify(method, params) {
    send({ jsonrpc: '2.0', method: method, params: params });
  }

  function defaultExtractor(message) {
    var params = (message && message.params) || {};
    if (params.structuredContent !== undefined && params.structuredContent !== null) {
      var sc = params.structuredContent;
      return sc.data !== undefined && sc.data !== null ? sc.data : sc;
    }
    if (params.arguments !== undefined && params.arguments !== null) {
      var args = params.arguments;
      return args.data !== undefined && args.data !== null ? args.data : args;
    }
    return undefined;
  }

  function applyTheme(context) {
    if (!context) return;
    colourCache = {};
    var root = document.documentElement;
    if (context.theme) root.style.colorScheme = context.theme;
    if (context.displayMode) {
      bridge.displayMode = context.displayMode;
      root.setAttribute('data-display-mode', context.displayMode);
    }
    var styles = context.styles || {};
    var variables = styles.variables || {};
    Object.keys(variables).forEach(function (name) {
      var value = variables[name];
      if (value !== undefined && value !== null && value !== '') root.style.setProperty(name, value);
    });
    if (styles.css && styles.css.fonts && !document.getElementById('mcp-host-fonts')) {
      var style = document.createElement('style');
      style.id = 'mcp-host-fonts';
      style.textContent = styles.css.fonts;
      document.head.appendChild(style);
    }
    if (callbacks.onTheme) callbacks.onTheme();
  }

  function reportSize() {
    if (bridge.displayMode === 'fullscreen' || bridge.displayMode === 'pip') return;
    var body = document.body;
    var doc = document.documentElement;
    if (!body) return;
    notify('ui/notifications/size-changed', {
      width: body.scrollWidth,
      height: Math.max(body.scrollHeight, body.offsetHeight, doc.scrollHeight, doc.offsetHeight),
    });
  }

  function deliver(message) {
    var extract = callbacks.extractData || defaultExtractor;
    var data = extract(message);
    if (data === undefined || data === null) return;
    bridge.currentData = data;
    if (callbacks.onData) callbacks.onData(data);
  }

  function onMessage(event) {
    if (event.source !== window.parent) return;
    var message = event.data;
    if (!message || typeof message !== 'object' || message.jsonrpc !== '2.0') return;
    if (message.id !== undefined && message.method === undefined) {
      var waiting = pending[message.id];
      if (!waiting) return;
      if ('result' in message) {
        delete pending[message.id];
        waiting.resolve(message.result);
      } else if ('error' in message) {
        delete pending[message.id];
        waiting.reject(message.error);
      }
      return;
    }
    switch (message.method) {
      case 'ui/notifications/tool-input':
      case 'ui/notifications/tool-result':
        deliver(message);
        break;
      case 'ui/notifications/host-context-changed':
        applyTheme(message.params);
        break;
      case 'ui/resource-teardown':
        if (message.id !== undefined && message.id !== null) send({ jsonrpc: '2.0', id: message.id, result: {} });
        break;
      default:
        break;
    }
  }

  function cssVar(name) {
    var value = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
    if (value.indexOf('light-dark(') === -1) return value;
    if (colourCache[value] !== undefined) return colourCache[value];
    if (!probe) {
      probe = document.createElement('span');
      probe.style.cssText =
        'position:absolute;width:0;height:0;overflow:hidden;pointer-events:none;visibility:hidden;';
      document.body.appendChild(probe);
    }
    probe.style.color = value;
    var resolved = getComputedStyle(probe).color;
    colourCache[value] = resolved;
    return resolved;
  }

  function positionTooltip(tooltip, event, offsetX, offsetY) {
    var el = tooltip && typeof tooltip.node === 'function' ? tooltip.node() : tooltip;
    if (!el || !event) return;
    var dx = offsetX === undefined ? 10 : offsetX;
    var dy = offsetY === undefined ? -10 : offsetY;
    var width = el.offsetWidth || 150;
    var height = el.offsetHeight || 40;
    var left = event.pageX + dx;
    var top = event.pageY + dy;
    if (left + width > window.innerWidth - 8) left = event.pageX - width - dx;
    if (top + height > window.innerHeight - 8) top = event.pageY - height - Math.abs(dy);
    el.style.left = Math.max(8, left) + 'px';
    el.style.top = Math.max(8, top) + 'px';
  }

  function showError(message) {
    var loading = document.getElementById('loadingIndicator');
    if (loading) loading.classList.add('hidden');
    var box = document.createElement('div');
    box.className = 'av-error';
    box.style.cssText =
      'text-align:center;padding:24px;font-size:14px;color:var(--color-text-secondary, #878787);' +
      'font-family:var(--font-sans, sans-serif);';
    box.textContent = 'Unable to render visualization: ' + message;
    document.body.appendChild(box);
  }

  function init(options) {
    options = options || {};
    appName = options.appName || 'autovisualiser';
    callbacks.onData = options.onData || null;
    callbacks.onTheme = options.onTheme || null;
    callbacks.extractData = options.extractData || defaultExtractor;
    if (typeof ResizeObserver !== 'undefined' && document.body) {
      new ResizeObserver(function () {
        reportSize();
      }).observe(document.body);
    }
    window.addEventListener('resize', reportSize);
    window.addEventListener('message', onMessage);
    request('ui/initialize', {
      protocolVersion: '2026-01-26',
      appInfo: { name: appName, version: '1.0.0' },
      appCapabilities: { availableDisplayModes: ['inline', 'fullscreen'] },
    }).then(
      function (result) {
        applyTheme(result && result.hostContext ? result.hostContext : result);
        notify('ui/notifications/initialized', {});
        reportSize();
      },
      function (error) {
        console.warn('[' + appName + '] init failed:', error);
        reportSize();
      },
    );
  }

  var bridge = {
    init: init,
    cssVar: cssVar,
    reportSize: reportSize,
    positionTooltip: positionTooltip,
    showError: showError,
    currentData: null,
    displayMode: 'inline',
  };
  window.McpAppBridge = bridge;
})();
