// The application's page: shows that the core answers through the command bridge.
(() => {
  const status = document.getElementById("status");
  const kiv = window.__KIV__;
  if (!kiv) {
    status.textContent = "The command bridge is not available in this window.";
    status.dataset.state = "error";
    return;
  }
  kiv
    .invoke("quality_status", { input: {} })
    .then((answer) => {
      const reports = answer && answer.configured ? "on" : "off";
      status.textContent = `Local workspace ready · crash reports ${reports}`;
      status.dataset.state = "ready";
    })
    .catch((error) => {
      status.textContent = String(error);
      status.dataset.state = "error";
    });
})();
