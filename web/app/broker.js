/* ============================== broker settings ============================== */

function buildMqttForm() {
  $('mqttForm').innerHTML =
    field('Адрес брокера', 'host', '', { placeholder: '192.168.1.10', maxlength: LIMITS.long,
      tip: 'IP-адрес или имя хоста брокера.||Пример: 127.0.0.1 — брокер на этом же устройстве' }) +
    field('Порт', 'port', 1883, { kind: 'number', min: LIMITS.port[0], max: LIMITS.port[1], tip: '**1883** — обычный MQTT, **8883** — MQTT поверх TLS.' }) +
    field('Client ID', 'clientId', '', { placeholder: 'velmora-bridge', maxlength: LIMITS.text,
      tip: 'Идентификатор клиента на брокере. Должен быть уникальным: два клиента с одним ID выбивают друг друга.' }) +
    field('Базовый топик', 'baseTopic', '', { placeholder: 'home/', maxlength: LIMITS.long, pattern: TOPIC_PART,
      tip: 'Общий префикс в начале всех топиков: `{базовый}/{префикс устройства}/{ключ канала}`. Слэши по краям не важны; пусто — без префикса; символы `+` и `#` недопустимы.||Пример: QRV000334' }) +
    field('Логин', 'username', '', { placeholder: '(если требуется)', maxlength: LIMITS.long, tip: 'Имя пользователя, если брокер требует авторизацию. Пусто — без логина.' }) +
    field('Пароль', 'password', '', { kind: 'password', placeholder: '(если требуется)', maxlength: LIMITS.password,
      tip: 'Пароль, если брокер требует авторизацию. Сохранённый пароль не показывается; пустое поле оставляет прежний.' }) +
    field('SSL/TLS', 'useTls', false, { kind: 'switch', tip: 'Шифровать соединение (TLS), обычно с портом 8883.' }) +
    field('Не проверять сертификат', 'tlsInsecure', false, { kind: 'switch',
      tip: 'Не проверять сертификат брокера. Удобно для самоподписанных, но снижает защиту. Только при включённом TLS.' }) +
    field('Включить MQTT', 'enabled', false, { kind: 'switch',
      tip: 'Главный переключатель публикации. Выключено — опрос Modbus продолжается, но в брокер ничего не уходит.' }) +
    field('ID моста', 'bridgeId', '', { placeholder: '(имя хоста)', maxlength: 64, pattern: '[A-Za-z0-9_\\-]*',
      tip: 'Имя этого моста на брокере: свой у каждой платы, если мостов на одном брокере несколько. Из него строятся топик доступности `{базовый}/velmora-bridge/{ID}/status`, ID для Home Assistant и Client ID по умолчанию. Латиница, цифры, `_` и `-`; пусто — имя хоста.' }) +
    field('Home Assistant discovery', 'discovery', false, { kind: 'switch',
      tip: 'Объявлять устройства и параметры в Home Assistant (MQTT discovery). Выключение удаляет объявления из брокера.' }) +
    field('Префикс discovery', 'discoveryPrefix', '', { placeholder: 'homeassistant', maxlength: LIMITS.long, pattern: TOPIC_PART,
      tip: 'Префикс топиков MQTT discovery, как в настройках интеграции MQTT в Home Assistant. Пусто — homeassistant.' }) +
    FORM_ERROR;
  $('mqttForm').onsubmit = (e) => { e.preventDefault(); saveMQTT(); };
  $('mqttSaveBtn').onclick = saveMQTT;
}

async function loadMQTT() {
  const m = await api('GET', '/api/mqtt');
  const cfg = (m && m.config) || {};
  MQTTCFG = cfg;
  const f = $('mqttForm');
  const set = (name, val) => { const el = f.querySelector('[name="' + name + '"]'); if (el) el.value = val ?? ''; };
  const check = (name, val) => { const el = f.querySelector('[name="' + name + '"]'); if (el) el.checked = !!val; };
  set('host', cfg.host);
  set('port', cfg.port || 1883);
  set('clientId', cfg.clientId);
  set('baseTopic', cfg.baseTopic);
  set('username', cfg.username);
  set('password', '');
  check('useTls', cfg.useTls);
  check('tlsInsecure', cfg.tlsInsecure);
  check('enabled', cfg.enabled);
  set('bridgeId', cfg.bridgeId);
  const idField = f.querySelector('[name="bridgeId"]');
  if (idField && m && m.bridgeId) idField.placeholder = m.bridgeId;
  check('discovery', cfg.discovery);
  set('discoveryPrefix', cfg.discoveryPrefix);
  showMqttState(m && m.state, m && m.error);
}

async function saveMQTT() {
  const form = $('mqttForm');
  clearFormError(form);
  let v;
  try { v = readForm(form); } catch (e) { formError(form, e); return; }
  const body = {
    host: v.host, port: v.port || 1883, useTls: v.useTls, tlsInsecure: v.tlsInsecure, username: v.username,
    clientId: v.clientId, baseTopic: v.baseTopic, enabled: v.enabled,
    bridgeId: v.bridgeId, discovery: v.discovery, discoveryPrefix: v.discoveryPrefix,
  };
  if (v.password !== '') body.password = v.password;
  try {
    await api('PUT', '/api/mqtt', body);
    toast('Сохранено, переподключение…', 'ok');
  } catch (e) {
    formError(form, e);
  }
}

