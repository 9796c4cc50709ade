// Shows who is logged in and which build answers.
const status = document.getElementById("status");
async function show() {
  try {
    const me = await (await fetch("/api/me")).json();
    if (!me.authed) {
      status.textContent = me.needsPassword
        ? "No password is set: open this page on the logger machine itself to set one."
        : "Please log in.";
      return;
    }
    const info = await (await fetch("/api/status")).json();
    status.textContent = `Version ${info.version} (build ${info.build}) is ${info.status}.`;
  } catch (e) {
    status.textContent = "The logger does not answer.";
  }
}
show();
