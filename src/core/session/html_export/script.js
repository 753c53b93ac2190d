(function () {
  'use strict';

  var showInternal = false;
  var toolResponses = new Map();
  var PREVIEW_LINES = 12;

  // ---- the embedded session ----

  function loadSession() {
    var encoded = document.getElementById('session-data').textContent.trim();
    var binary = atob(encoded);
    var bytes = new Uint8Array(binary.length);
    for (var i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return JSON.parse(new TextDecoder('utf-8').decode(bytes));
  }

  var session = loadSession();
  var allMessages = Array.isArray(session.conversation) ? session.conversation : [];

  // ---- common rules ----

  function escapeHtml(value) {
    if (value === undefined || value === null) return '';
    return String(value)
      .replace(/&/g, '&amp;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;')
      .replace(/'/g, '&#39;');
  }

  function sanitizeUrl(url) {
    if (typeof url !== 'string') return null;
    var cleaned = url.replace(/[\u0000-\u001f]/g, '').trim();
    if (/^(https?:|mailto:|#|\/|\.)/i.test(cleaned) || cleaned.indexOf(':') === -1) return cleaned;
    return null;
  }

  function formatTimestamp(created) {
    if (typeof created !== 'number' || !created) return '';
    var millis = created > 10000000000 ? created : created * 1000;
    var date = new Date(millis);
    if (isNaN(date.getTime())) return '';
    return date.toLocaleString();
  }

  function shortenPath(path) {
    var dir = session.working_dir;
    if (typeof path !== 'string') return '';
    if (typeof dir === 'string' && dir && path.indexOf(dir) === 0) {
      var rest = path.slice(dir.length).replace(/^\//, '');
      return rest || path;
    }
    return path;
  }

  function forUser(item) {
    var audience = item && item.annotations && item.annotations.audience;
    return !Array.isArray(audience) || audience.indexOf('user') !== -1;
  }

  function successValue(envelope) {
    return envelope && envelope.status !== 'error' ? envelope.value : undefined;
  }

  function resultItems(value) {
    if (!value) return [];
    return Array.isArray(value.content) ? value.content : [];
  }

  function userVisibleCopy(message) {
    var content = (message.content || [])
      .filter(function (item) {
        return !((item.type === 'text' || item.type === 'image') && !forUser(item));
      })
      .map(function (item) {
        if (item.type !== 'toolResponse') return item;
        var value = successValue(item.toolResult);
        if (!value || !Array.isArray(value.content)) return item;
        var copy = Object.assign({}, item);
        copy.toolResult = Object.assign({}, item.toolResult, {
          value: Object.assign({}, value, { content: value.content.filter(forUser) }),
        });
        return copy;
      });
    return Object.assign({}, message, { content: content });
  }

  function isInternal(message) {
    return !!(message.metadata && message.metadata.userVisible === false);
  }

  function hasAssistantOnlyContent(message) {
    return (message.content || []).some(function (item) {
      if ((item.type === 'text' || item.type === 'image') && !forUser(item)) return true;
      if (item.type === 'toolResponse') {
        return resultItems(successValue(item.toolResult)).some(function (c) {
          return !forUser(c);
        });
      }
      return false;
    });
  }

  // ---- Markdown and code ----

  function highlight(text, language) {
    try {
      if (window.hljs) {
        if (language && hljs.getLanguage(language)) {
          return hljs.highlight(text, { language: language, ignoreIllegals: true }).value;
        }
        return hljs.highlightAuto(text).value;
      }
    } catch (e) {
      /* falls back to plain text */
    }
    return escapeHtml(text);
  }

  function highlightKnown(text, language) {
    if (!language) return escapeHtml(text);
    try {
      if (window.hljs && hljs.getLanguage(language)) {
        return hljs.highlight(text, { language: language, ignoreIllegals: true }).value;
      }
    } catch (e) {
      /* falls back to plain text */
    }
    return escapeHtml(text);
  }

  if (window.marked) {
    marked.use({
      breaks: true,
      gfm: true,
      renderer: {
        html: function (token) {
          return escapeHtml(token.text);
        },
        link: function (token) {
          var label = this.parser.parseInline(token.tokens);
          var href = sanitizeUrl(token.href);
          if (href === null) return label;
          var title = token.title ? ' title="' + escapeHtml(token.title) + '"' : '';
          return '<a href="' + escapeHtml(href) + '"' + title + ' rel="noopener noreferrer">' + label + '</a>';
        },
        image: function (token) {
          var src = sanitizeUrl(token.href);
          if (src === null) return escapeHtml(token.text);
          var title = token.title ? ' title="' + escapeHtml(token.title) + '"' : '';
          return '<img src="' + escapeHtml(src) + '" alt="' + escapeHtml(token.text) + '"' + title + '>';
        },
        code: function (token) {
          var lang = (token.lang || '').trim().split(/\s+/)[0];
          return '<pre><code class="hljs">' + highlight(token.text, lang) + '</code></pre>';
        },
        codespan: function (token) {
          return '<code>' + escapeHtml(token.text) + '</code>';
        },
      },
    });
  }

  function renderMarkdown(text) {
    try {
      if (window.marked) return marked.parse(text);
    } catch (e) {
      /* falls back to plain text */
    }
    return escapeHtml(text);
  }

  // ---- tools ----

  function splitToolName(name) {
    if (typeof name !== 'string' || !name) return { ns: '', tool: 'tool' };
    var at = name.indexOf('__');
    if (at !== -1) return { ns: name.slice(0, at), tool: name.slice(at + 2) };
    if (name === 'shell' || name === 'write' || name === 'edit') return { ns: 'developer', tool: name };
    return { ns: '', tool: name };
  }

  function firstString(args, keys) {
    if (!args || typeof args !== 'object') return '';
    for (var i = 0; i < keys.length; i++) {
      var value = args[keys[i]];
      if (typeof value === 'string' && value) return value;
    }
    return '';
  }

  var LANGUAGES = {
    rs: 'rust', js: 'javascript', mjs: 'javascript', jsx: 'javascript', ts: 'typescript', tsx: 'typescript',
    py: 'python', go: 'go', rb: 'ruby', java: 'java', c: 'c', h: 'c', cpp: 'cpp', cc: 'cpp', hpp: 'cpp',
    cs: 'csharp', php: 'php', swift: 'swift', kt: 'kotlin', sh: 'bash', bash: 'bash', zsh: 'bash',
    json: 'json', yaml: 'yaml', yml: 'yaml', toml: 'ini', ini: 'ini', xml: 'xml', html: 'xml', css: 'css',
    scss: 'scss', sql: 'sql', md: 'markdown',
  };

  function languageOf(path) {
    if (typeof path !== 'string') return '';
    var name = path.split('/').pop();
    var dot = name.lastIndexOf('.');
    if (dot === -1) return '';
    return LANGUAGES[name.slice(dot + 1).toLowerCase()] || '';
  }

  function splitLines(text) {
    return String(text).split('\n');
  }

  // Text of more than twelve lines shows its start and a button for the rest.
  function collapsible(lines, render) {
    var full = '<pre><code class="hljs">' + render(lines.join('\n')) + '</code></pre>';
    if (lines.length <= PREVIEW_LINES) return '<div class="collapsible">' + full + '</div>';
    var hidden = lines.length - PREVIEW_LINES;
    var preview = '<pre><code class="hljs">' + render(lines.slice(0, PREVIEW_LINES).join('\n')) + '</code></pre>';
    var label = 'show ' + hidden + ' more lines';
    return (
      '<div class="collapsible">' +
      '<div class="collapsible-preview">' + preview + '</div>' +
      '<div class="collapsible-full hidden">' + full + '</div>' +
      '<button type="button" class="show-more" data-label="' + escapeHtml(label) + '">' + escapeHtml(label) +
      '</button></div>'
    );
  }

  function collapsibleCode(text, language) {
    return collapsible(splitLines(text), function (t) {
      return highlightKnown(t, language);
    });
  }

  function lineDiff(before, after) {
    var a = splitLines(before);
    var b = splitLines(after);
    var start = 0;
    while (start < a.length && start < b.length && a[start] === b[start]) start++;
    var endA = a.length;
    var endB = b.length;
    while (endA > start && endB > start && a[endA - 1] === b[endB - 1]) {
      endA--;
      endB--;
    }
    var rows = [];
    for (var i = Math.max(0, start - 2); i < start; i++) rows.push({ mark: ' ', line: a[i] });
    for (i = start; i < endA; i++) rows.push({ mark: '-', line: a[i] });
    for (i = start; i < endB; i++) rows.push({ mark: '+', line: b[i] });
    for (i = endA; i < Math.min(a.length, endA + 2); i++) rows.push({ mark: ' ', line: a[i] });
    var encoded = rows.map(function (row) {
      return row.mark + '\u0000' + row.line;
    });
    return collapsible(encoded, function (text) {
      return splitLines(text)
        .map(function (row) {
          var mark = row.charAt(0);
          var cls = mark === '-' ? 'diff-del' : mark === '+' ? 'diff-add' : 'diff-ctx';
          return '<span class="' + cls + '">' + escapeHtml(mark + ' ' + row.slice(2)) + '</span>';
        })
        .join('\n');
    });
  }

  function resultText(value) {
    var items = value && Array.isArray(value.content) ? value.content : Array.isArray(value) ? value : [];
    var texts = [];
    var images = [];
    items.forEach(function (item) {
      if (!item) return;
      if (item.type === 'text' && typeof item.text === 'string') texts.push(item.text);
      else if (item.type === 'resource' && item.resource && typeof item.resource.text === 'string') {
        texts.push(item.resource.text);
      } else if (item.type === 'image') images.push(item);
    });
    return { text: texts.join('\n').replace(/\n+$/, ''), images: images };
  }

  function imageTag(item) {
    return '<img src="data:' + escapeHtml(item.mimeType || 'image/png') + ';base64,' + escapeHtml(item.data) + '" alt="">';
  }

  function renderToolResult(response) {
    var result = response.toolResult || {};
    if (result.status === 'error') {
      return '<div class="tool-output tool-error"><div class="tool-error-text">' + escapeHtml(result.error || 'Error') +
        '</div></div>';
    }
    var value = result.value;
    var shown = resultText(value);
    var cls = value && value.isError === true ? 'tool-output tool-error' : 'tool-output';
    var html = '<div class="' + cls + '">';
    if (shown.text) html += collapsibleCode(shown.text, '');
    html += shown.images.map(imageTag).join('');
    return html + '</div>';
  }

  function renderToolRequest(request) {
    var call = request.toolCall || {};
    if (call.status === 'error') {
      return '<div class="tool-execution error" data-status="error"><div class="tool-header">' +
        '<span class="tool-name">tool</span></div><div class="tool-error-text">' + escapeHtml(call.error || 'Error') +
        '</div></div>';
    }
    var value = call.value || {};
    var names = splitToolName(value.name);
    var args = value.arguments && typeof value.arguments === 'object' ? value.arguments : null;
    var command = firstString(args, ['command', 'cmd']);
    var path = firstString(args, ['path', 'file_path', 'filePath', 'file']);
    var writes = (names.tool === 'write' || names.tool === 'todo_write') && args && typeof args.content === 'string';

    var header = '<div class="tool-header">';
    if (names.ns) header += '<span class="tool-ns">' + escapeHtml(names.ns) + '/</span>';
    header += '<span class="tool-name">' + escapeHtml(names.tool) + '</span>';
    if (path) header += '<span class="tool-path">' + escapeHtml(shortenPath(path)) + '</span>';
    if (writes) {
      var count = splitLines(args.content).length;
      header += '<span class="tool-lines">(' + count + (count === 1 ? ' line' : ' lines') + ')</span>';
    }
    header += '</div>';

    var body = '';
    if (writes) {
      body = collapsibleCode(args.content, languageOf(path));
    } else if (names.tool === 'edit' && args && typeof args.before === 'string' && typeof args.after === 'string') {
      body = lineDiff(args.before, args.after);
    } else if (command) {
      body = '<pre class="tool-command' + (names.tool === 'shell' ? ' shell' : '') + '">' + escapeHtml(command) + '</pre>';
    } else if (args && Object.keys(args).length && !path) {
      body = '<pre class="tool-args">' + escapeHtml(JSON.stringify(args, null, 2)) + '</pre>';
    }

    var response = toolResponses.get(request.id);
    var status = 'pending';
    var result = '';
    if (response) {
      var tr = response.toolResult || {};
      var failed = tr.status === 'error' || (tr.value && tr.value.isError === true);
      status = failed ? 'error' : 'success';
      var quiet = !failed && (names.tool === 'write' || names.tool === 'edit' || names.tool === 'todo_write');
      if (!quiet) result = renderToolResult(response);
    }
    return '<div class="tool-execution ' + status + '" data-status="' + status + '">' + header + body + result + '</div>';
  }

  // ---- messages ----

  function renderItem(item) {
    switch (item && item.type) {
      case 'text':
        return typeof item.text === 'string' && item.text ? '<div class="prose">' + renderMarkdown(item.text) + '</div>' : '';
      case 'thinking': {
        var thought = typeof item.thinking === 'string' ? item.thinking : '';
        var first = thought.split('\n')[0].slice(0, 120);
        return '<div class="thinking" data-thinking><span class="thinking-label">thinking</span>' +
          '<span class="thinking-preview">' + escapeHtml(first) + '\u2026</span>' +
          '<pre class="thinking-full hidden">' + escapeHtml(thought) + '</pre></div>';
      }
      case 'redactedThinking':
        return '<div class="thinking"><span class="thinking-label">thinking</span>[redacted]</div>';
      case 'toolRequest':
        return renderToolRequest(item);
      case 'image':
        return imageTag(item);
      case 'document':
        return '<div class="document">[Document: ' + escapeHtml(item.name || item.mimeType || 'attachment') + ']</div>';
      case 'error':
        return '<div class="error">' + escapeHtml(item.message || 'Error') + '</div>';
      case 'systemNotification':
        return '<div class="italic">' + escapeHtml(item.msg) + '</div>';
      default:
        return '';
    }
  }

  function tocLabel(message) {
    var content = message.content || [];
    for (var i = 0; i < content.length; i++) {
      var item = content[i];
      if (item.type === 'text' && typeof item.text === 'string' && item.text.trim()) {
        var lines = item.text.split('\n');
        for (var j = 0; j < lines.length; j++) if (lines[j].trim()) return lines[j].trim();
      }
    }
    for (i = 0; i < content.length; i++) {
      if (content[i].type !== 'toolRequest') continue;
      var value = successValue(content[i].toolCall) || {};
      var tool = splitToolName(value.name).tool;
      var detail = firstString(value.arguments, ['command', 'cmd', 'path', 'file_path', 'filePath', 'file']);
      return detail ? tool + ': ' + shortenPath(detail) : tool;
    }
    for (i = 0; i < content.length; i++) {
      var type = content[i].type;
      if (type === 'thinking' || type === 'redactedThinking') return 'thinking';
      if (type === 'image') return 'image';
      if (type === 'error') return 'error';
    }
    return content.length && content[0].type ? String(content[0].type) : '';
  }

  function cutLabel(label) {
    if (label.length <= 52) return label;
    return label.slice(0, 51).replace(/\s+$/, '') + '\u2026';
  }

  var observer = null;

  function renderConversation() {
    var container = document.getElementById('messages');
    var toc = document.getElementById('toc-list');
    var messages = showInternal
      ? allMessages
      : allMessages.filter(function (m) {
          return !isInternal(m);
        }).map(userVisibleCopy);

    toolResponses = new Map();
    messages.forEach(function (m) {
      (m.content || []).forEach(function (item) {
        if (item.type === 'toolResponse') toolResponses.set(item.id, item);
      });
    });

    var html = '';
    var entries = '';
    var turn = 0;
    messages.forEach(function (message) {
      var content = message.content || [];
      if (content.length && content.every(function (item) { return item.type === 'toolResponse'; })) return;
      var body = content.map(renderItem).join('');
      if (!body) return;
      var user = message.role === 'user';
      var internal = isInternal(message);
      var cls = 'message ' + (user ? 'user' : 'assistant') + (internal ? ' internal' : '');
      var stamp = formatTimestamp(message.created);
      html += '<div class="' + cls + '" id="turn-' + turn + '"><div class="message-head"><span class="role">' +
        (user ? 'you' : 'nuvex') + '</span>' + (stamp ? '<span class="timestamp">' + escapeHtml(stamp) + '</span>' : '') +
        '</div>' + body + '</div>';
      entries += '<a href="#turn-' + turn + '" data-turn="' + turn + '"' + (internal ? ' class="toc-internal"' : '') +
        '><span class="toc-role">' + (user ? 'you' : 'nuvex') + '</span>' + escapeHtml(cutLabel(tocLabel(message))) +
        '</a>';
      turn++;
    });
    container.innerHTML = turn ? html : '<p class="italic empty">No messages to display.</p>';
    toc.innerHTML = entries;
    watchActiveEntry();
  }

  function watchActiveEntry() {
    if (observer) observer.disconnect();
    if (!('IntersectionObserver' in window)) return;
    var links = Array.prototype.slice.call(document.querySelectorAll('#toc-list a'));
    if (!links.length) return;
    var visible = new Set();
    function mark() {
      var turns = Array.prototype.slice.call(document.querySelectorAll('#messages > .message'));
      var active = turns.find(function (el) { return visible.has(el); });
      var index = active ? active.id.slice('turn-'.length) : '0';
      links.forEach(function (a) {
        a.classList.toggle('active', a.getAttribute('data-turn') === index);
      });
    }
    observer = new IntersectionObserver(
      function (records) {
        records.forEach(function (r) {
          if (r.isIntersecting) visible.add(r.target);
          else visible.delete(r.target);
        });
        mark();
      },
      { rootMargin: '0px 0px -70% 0px' }
    );
    document.querySelectorAll('#messages > .message').forEach(function (el) { observer.observe(el); });
    mark();
  }

  // ---- header ----

  function renderHeader() {
    var pairs = [
      ['session', session.id],
      ['created', session.created_at],
      ['updated', session.updated_at],
      ['provider', session.provider_name],
      ['model', session.model_config && session.model_config.model_name],
      ['messages', session.message_count],
      ['tokens', session.usage && typeof session.usage.total_tokens === 'number'
        ? session.usage.total_tokens.toLocaleString() : session.usage && session.usage.total_tokens],
      ['cost', typeof session.accumulated_cost === 'number' ? '$' + session.accumulated_cost.toFixed(4) : null],
    ];
    var html = '<div class="session-header"><h1>' + escapeHtml(session.name || 'Untitled session') + '</h1>';
    if (session.working_dir) html += '<div class="session-dir">' + escapeHtml(session.working_dir) + '</div>';
    html += '<dl class="session-meta">';
    pairs.forEach(function (pair) {
      var value = pair[1];
      if (value === undefined || value === null || value === '') return;
      html += '<dt>' + pair[0] + '</dt><dd>' + escapeHtml(value) + '</dd>';
    });
    html += '</dl>';
    if (allMessages.some(function (m) { return isInternal(m) || hasAssistantOnlyContent(m); })) {
      html += '<button type="button" class="toggle-internal">Show internal messages</button>';
    }
    html += '</div>';
    var container = document.getElementById('header-container');
    container.innerHTML = html;
    var button = container.querySelector('.toggle-internal');
    if (button) {
      button.addEventListener('click', function () {
        showInternal = !showInternal;
        button.textContent = showInternal ? 'Hide internal messages' : 'Show internal messages';
        renderConversation();
      });
    }
  }

  // ---- start ----

  function narrow() {
    return window.matchMedia && window.matchMedia('(max-width: 900px)').matches;
  }

  function setToc(open) {
    document.body.classList.toggle('toc-open', open);
    document.getElementById('toc-toggle').setAttribute('aria-expanded', open ? 'true' : 'false');
  }

  document.title = 'nuvex \u00b7 ' + (session.name || session.id || 'session');
  renderHeader();
  renderConversation();

  document.getElementById('messages').addEventListener('click', function (event) {
    var button = event.target.closest('.show-more');
    if (button) {
      var box = button.closest('.collapsible');
      var expanded = box.classList.toggle('expanded');
      box.querySelector('.collapsible-preview').classList.toggle('hidden', expanded);
      box.querySelector('.collapsible-full').classList.toggle('hidden', !expanded);
      button.textContent = expanded ? 'show less' : button.getAttribute('data-label');
      return;
    }
    var thinking = event.target.closest('[data-thinking]');
    if (thinking) thinking.querySelector('.thinking-full').classList.toggle('hidden');
  });

  document.getElementById('toc-list').addEventListener('click', function (event) {
    var link = event.target.closest('a');
    if (!link) return;
    event.preventDefault();
    var target = document.getElementById('turn-' + link.getAttribute('data-turn'));
    var still = window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
    if (target) target.scrollIntoView({ behavior: still ? 'auto' : 'smooth', block: 'start' });
    if (narrow()) setToc(false);
  });
  document.getElementById('toc-toggle').addEventListener('click', function () {
    setToc(!document.body.classList.contains('toc-open'));
  });
  document.getElementById('toc-overlay').addEventListener('click', function () {
    setToc(false);
  });
})();
