import { recorder } from '../_shared/recorder.js';

export default recorder('push-notification');
