// Scenarios: this session saved as a file that `vboard run --scenario` plays again, and
// such a file loaded back. The server keeps what was done at the board's own instants, so
// saving is a download and loading an upload; app.js draws what follows.
'use strict';

(() => {
  const MAX = 64 * 1024;  // what the server takes
  const input = document.getElementById('scenario-upload');

  async function load() {
    const file = input.files[0];
    input.value = '';
    if (!file) return;
    if (file.size > MAX) {
      showError(`${file.name}: a scenario is at most 64 KB, not ${file.size} bytes`);
      return;
    }
    try {
      const r = await fetch('/api/scenario', {method: 'PUT', body: await file.text(),
                                              headers: {'Content-Type': 'text/plain'}});
      // The server names the upload "upload": the user knows it by its file's name.
      const t = (await r.text()).trim().replace(/^upload:/, `${file.name}:`);
      showError(r.ok ? '' : t, r.status === 500);
    } catch (e) {
      showError(`${file.name}: the board did not answer: ${e.message}`);
    }
  }

  input.addEventListener('change', load);
})();
