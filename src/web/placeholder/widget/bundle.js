// Stand-in for the visitor widget until its build output is embedded: shows the parameters it
// was loaded with, as the widget reads them (the channel id "id" among them).
(function () {
  var me = document.currentScript;
  var src = me ? me.src : '';
  var q = src.indexOf('?') >= 0 ? src.slice(src.indexOf('?')) : '';
  var d = document.createElement('div');
  d.id = 'kiv-widget';
  d.setAttribute('data-params', q);
  d.textContent = '在线客服组件尚未构建';
  document.body.appendChild(d);
})();
