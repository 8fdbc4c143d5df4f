// Stand-in for the visitor widget until its build output is embedded.
(function () {
  var d = document.createElement('div');
  d.id = 'kiv-widget';
  d.textContent = '在线客服组件尚未构建 (' + location.search + ')';
  document.body.appendChild(d);
})();
