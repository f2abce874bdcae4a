import { recorder } from '../_shared/recorder.js';

export default recorder('update-live-activity');
